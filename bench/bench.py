#!/usr/bin/python3
"""Benchmark iconmill against ImageMagick and Pillow: speed, peak memory,
output size, and fidelity of each icon size to a native vector rendering;
1024 px icons (drawn here and Tango's), the large PNG against zlib's inflate
alone, large JPEGs against libjpeg-turbo's own full-size decode, BMP, TIFF,
AVIF and HEIC photos against their libraries' own tools; where the time of
a 1024 px icon and of the large PNG goes; SVG input (Tango icons, a heavy
drawing, a batch of 100) against ImageMagick and rsvg-convert; every target
printed with its measured ratio, and all of them together at the end.

Run with Debian's /usr/bin/python3 (it needs python3-pil and python3-numpy);
bench/run.sh installs the peers, builds iconmill and runs this.

  /usr/bin/python3 bench/bench.py [--runs N] [--out DIR] [--iconmill PATH]
                                  [--zlib-inflate PATH] [--micro-bench PATH]
                                  [--only PART]

The number of timed runs also comes from BENCH_RUNS (default 7).
"""

import json
import os
import sys
import time


# ---------------------------------------------------------------- timing worker
# Every run is its own child, and os.wait4 gives its wall time and rusage. On
# Linux a child's max RSS also counts the memory of the process it was spawned
# from (here Python, about 10 MiB), which would hide a small tool's real peak.
# So the untimed warm-up run of each cell goes through GNU time, a small C
# program whose own wait4 of the tool gives the peak memory. The timed runs are
# spawned directly. Without /usr/bin/time the timed runs' own max RSS is used,
# and the reported floor (/bin/true spawned the same way) is the least it can show.
GNU_TIME = "/usr/bin/time"


def run_once(argv, out, log, mem_file=None, stdout=None):
    """Runs argv as its own child, through GNU time if mem_file is given, its
    standard output to `stdout` if given (else with its errors to `log`).
    Returns (wall seconds, max RSS KiB, error or None, CPU seconds: user +
    system of the child and of the children it waited for)."""
    if out and os.path.exists(out):
        os.unlink(out)
    if mem_file:
        argv = [GNU_TIME, "-f", "%M", "-o", mem_file, "--"] + argv
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    actions.append((os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY, 0) if stdout
                   else (os.POSIX_SPAWN_DUP2, 2, 1))
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # reset this process's peak RSS to its current RSS
    except OSError:
        pass
    t0 = time.perf_counter()
    try:
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    except OSError as e:
        return None, None, f"cannot start {argv[0]}: {e}", None
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - t0
    rss = usage.ru_maxrss
    cpu = usage.ru_utime + usage.ru_stime
    if mem_file:
        with open(mem_file) as f:
            rss = int(f.read().split()[-1])
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        with open(log, errors="replace") as f:
            msg = f.read().strip().splitlines()
        return wall, rss, f"exit {code}: {msg[-1] if msg else '(no output)'}", cpu
    if out and not os.path.exists(out):
        return wall, rss, "no output file", cpu
    return wall, rss, None, cpu


def time_worker():
    """Reads jobs as JSON on stdin; one untimed warm-up per job (which gives
    the peak memory), then `runs` rounds in which the jobs of one input take
    turns, so that the machine's changes of pace fall on every tool alike.
    In a round, each job runs twice and only the second run is timed: on the
    virtual machines this was developed on, a process that touches much
    memory right after another one released much spends far longer in the
    kernel (iconmill on the 5000x2900 PNG: 112 ms of system time right after
    Pillow, 15 ms right after itself), so a timed run that directly followed
    a peer would pay for the peer's memory. Writes JSON results."""
    req = json.load(sys.stdin)
    mem_file = req["log"] + ".mem" if os.access(GNU_TIME, os.X_OK) else None
    jobs = [{"walls": [], "cpus": [], "rss": [], "error": None} for _ in req["jobs"]]
    floor = max(run_once(["/bin/true"], None, req["log"], mem_file)[1] for _ in range(3))
    by_input = {}
    for i, job in enumerate(req["jobs"]):
        by_input.setdefault(job["key"][1], []).append(i)
    for idxs in by_input.values():
        for rep in range(req["runs"] + 1):
            for i in idxs:
                if jobs[i]["error"]:
                    continue
                job = req["jobs"][i]
                if rep > 0:  # settles the memory after the job before
                    run_once(job["argv"], job["out"], req["log"], stdout=job.get("stdout"))
                wall, rss, err, cpu = run_once(job["argv"], job["out"], req["log"],
                                               mem_file if rep == 0 else None, job.get("stdout"))
                if err:
                    jobs[i]["error"] = err
                elif rep == 0 and mem_file:
                    jobs[i]["rss"] = [rss]
                elif rep > 0:
                    jobs[i]["walls"].append(wall)
                    jobs[i]["cpus"].append(cpu)
                    if not mem_file:
                        jobs[i]["rss"].append(rss)
    json.dump({"jobs": jobs, "floor": floor, "rss_by": "GNU time" if mem_file else "os.wait4"},
              sys.stdout)
    return 0


if __name__ == "__main__" and sys.argv[1:2] == ["--time-worker"]:
    sys.exit(time_worker())

import argparse  # noqa: E402  (the worker above needs none of these)
import math  # noqa: E402
import random  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
import PIL  # noqa: E402
from PIL import Image  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def icon_sizes():
    """The icon sizes as the program declares them (src/image/ico/icon_layout.h), smallest first."""
    header = (ROOT / "src" / "image" / "ico" / "icon_layout.h").read_text()
    listed = re.search(r"\bsizes = \{([0-9, ]+)\}", header).group(1)
    return sorted(int(s) for s in listed.split(","))


ICON_SIZES = icon_sizes()
SOURCE_SIZE = 1024
CONVERT = "/usr/bin/convert"
PYTHON = "/usr/bin/python3"
RSVG = "/usr/bin/rsvg-convert"
PILLOW_SNIPPET = (
    "import sys; from PIL import Image; "
    "Image.open(sys.argv[1]).convert('RGBA').save(sys.argv[2], "
    "sizes=[(256,256),(128,128),(64,64),(48,48),(32,32),(16,16)])"
)
PNGCHECK = "/usr/bin/pngcheck"
DJPEG = "/usr/bin/djpeg"
PILLOW_BATCH = """import sys
from PIL import Image
for p in sys.argv[1:]:
    Image.open(p).convert('RGBA').save(p + '.pillow.ico',
        sizes=[(256,256),(128,128),(64,64),(48,48),(32,32),(16,16)])
"""
BATCH = "batch of 100 512px PNGs"
BIG_W, BIG_H = 5120, 2880  # a 5K screen's picture
# Each 1024 px icon: (peer, its time / iconmill's at least this).
ICON_TARGETS = (("imagemagick", 25), ("pillow", 35))
# The large PNG: iconmill's time / zlib's inflate alone at most this.
BIG_PNG_TARGET = 0.8
# Real icons drawn at SOURCE_SIZE by rsvg-convert: Tango's scalable drawings
# (tango-icon-theme, which install-deps.sh's test set has), of several kinds.
THEME = Path("/usr/share/icons/Tango/scalable")
THEME_ICONS = ("apps/internet-web-browser.svg", "apps/accessories-calculator.svg",
               "places/user-home.svg", "mimetypes/x-office-spreadsheet.svg",
               "status/weather-storm.svg")
# A C program that does nothing, linked statically: what starting and ending
# a process costs, the floor under every whole-process figure.
EMPTY_PROGRAM = "empty static program"


# ---------------------------------------------------------------- inputs

def svg_logo():
    """An app-icon-like picture: rounded square with a gradient, a soft
    shadow (partial alpha), circles, thin dark strokes, transparent margins."""
    return """<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">
 <defs>
  <linearGradient id="bg" x1="0" y1="0" x2="1" y2="1">
   <stop offset="0" stop-color="#3fa9f5"/><stop offset="1" stop-color="#6a1b9a"/>
  </linearGradient>
  <radialGradient id="ball" cx="0.35" cy="0.35" r="0.75">
   <stop offset="0" stop-color="#fff7c2"/><stop offset="0.55" stop-color="#ffb300"/>
   <stop offset="1" stop-color="#e65100"/>
  </radialGradient>
 </defs>
 <rect x="52" y="84" width="920" height="900" rx="200" fill="#000" fill-opacity="0.28"/>
 <rect x="64" y="48" width="896" height="896" rx="192" fill="url(#bg)" stroke="#14142b" stroke-width="12"/>
 <path d="M120 200 H904 M120 232 H904" stroke="#ffffff" stroke-opacity="0.85" stroke-width="5"/>
 <circle cx="512" cy="470" r="250" fill="url(#ball)" stroke="#14142b" stroke-width="8"/>
 <circle cx="512" cy="470" r="150" fill="none" stroke="#14142b" stroke-width="5"/>
 <circle cx="512" cy="470" r="40" fill="#14142b"/>
 <circle cx="290" cy="770" r="95" fill="#43a047" fill-opacity="0.85" stroke="#0b260d" stroke-width="6"/>
 <circle cx="734" cy="770" r="95" fill="#e91e63" fill-opacity="0.6"/>
 <path d="M400 830 Q512 700 624 830" fill="none" stroke="#14142b" stroke-width="7" stroke-linecap="round"/>
</svg>
"""


def svg_detail():
    """Fine detail: a wedge star, thin concentric rings and thin hatching that
    runs over the transparent corners."""
    cx = cy = 512
    wedges = []
    n = 48
    for i in range(0, n, 2):
        a0, a1 = 2 * math.pi * i / n, 2 * math.pi * (i + 1) / n
        x0, y0 = cx + 300 * math.cos(a0), cy + 300 * math.sin(a0)
        x1, y1 = cx + 300 * math.cos(a1), cy + 300 * math.sin(a1)
        wedges.append(f"M{cx} {cy} L{x0:.2f} {y0:.2f} A300 300 0 0 1 {x1:.2f} {y1:.2f} Z")
    rings = "".join(
        f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="none" stroke="#202020" stroke-width="3"/>'
        for r in range(320, 480, 14))
    hatch = "".join(
        f'<path d="M{x} 0 L{x + 1024} 1024" stroke="#d81b60" stroke-width="2.5" stroke-opacity="0.8"/>'
        for x in range(-1024, 1024, 40))
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">
 <circle cx="{cx}" cy="{cy}" r="490" fill="#f4f1e8" fill-opacity="0.92" stroke="#101010" stroke-width="4"/>
 {rings}
 <path d="{' '.join(wedges)}" fill="#1e3a8a"/>
 {hatch}
</svg>
"""


def photo_pixels(w, h, seed):
    """A photo-like raster: smooth gradients plus sensor-like noise."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    s = w / 1600
    r = 128 + 90 * np.sin(x / (210 * s)) * np.cos(y / (160 * s))
    g = 40 + 170 * (x + y) / (w + h)
    b = 128 + 100 * np.cos(np.hypot(x - 0.56 * w, y - 0.4 * h) / (120 * s))
    rgb = np.stack([r, g, b], axis=-1)
    rgb += np.random.default_rng(seed).normal(0, 10, rgb.shape).astype(np.float32)
    return np.clip(rgb, 0, 255).astype(np.uint8)


def make_large_png(path, w=5000, h=2900):
    """An RGBA photo with a soft vignette in its alpha, saved by Pillow
    (zlib level 6, IDAT chunks of 64 KiB)."""
    rgb = photo_pixels(w, h, 1)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    d = np.hypot((x - w / 2) / (w / 2), (y - h / 2) / (h / 2))
    alpha = np.clip((1.25 - d) * 4 * 255, 0, 255).astype(np.uint8)
    Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(path)


def make_large_jpegs(baseline, progressive, w=5600, h=3200):
    img = Image.fromarray(photo_pixels(w, h, 2), "RGB")
    img.save(baseline, quality=90)
    img.save(progressive, quality=90, progressive=True)


def make_batch(folder, n=100, side=512, seed=7):
    """n different app-icon-like pictures: a rounded square and translucent
    circles on transparency."""
    from PIL import ImageDraw
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    paths = []
    for i in range(n):
        im = Image.new("RGBA", (side, side), (0, 0, 0, 0))
        d = ImageDraw.Draw(im)
        colour = tuple(int(v) for v in rng.integers(0, 255, 3))
        d.rounded_rectangle((32, 32, 480, 480), radius=96, fill=colour + (255,),
                            outline=(20, 20, 40, 255), width=10)
        for _ in range(5):
            x, y = (int(v) for v in rng.integers(80, 430, 2))
            r = int(rng.integers(20, 90))
            fill = tuple(int(v) for v in rng.integers(0, 255, 3)) + (int(rng.integers(120, 255)),)
            d.ellipse((x - r, y - r, x + r, y + r), fill=fill)
        path = folder / f"icon-{i:03d}.png"
        im.save(path)
        paths.append(path)
    return paths


class Inputs:
    pass


def theme_icons(folder):
    """THEME_ICONS drawn at SOURCE_SIZE px, as PNGs named after them; those
    missing are left out."""
    folder.mkdir(parents=True, exist_ok=True)
    out = []
    for rel in THEME_ICONS:
        svg = THEME / rel
        if not svg.is_file():
            continue
        png = folder / f"{svg.stem}-{SOURCE_SIZE}.png"
        subprocess.run([RSVG, "-w", str(SOURCE_SIZE), "-h", str(SOURCE_SIZE), "-o", str(png),
                        str(svg)], check=True)
        out.append(png)
    return out


def empty_program(work):
    """EMPTY_PROGRAM, compiled here; None without a C compiler and a static C
    library."""
    src, exe = work / "empty.c", work / "empty-static"
    src.write_text("int main(void) { return 0; }\n")
    made = subprocess.run(["cc", "-O2", "-static", "-o", str(exe), str(src)], capture_output=True)
    return exe if made.returncode == 0 else None


def prepare_inputs(work):
    """Writes the SVGs and renders them at the source and icon sizes, draws
    the theme icons at the source size, makes the large photos and the
    batch."""
    work.mkdir(parents=True, exist_ok=True)
    inp = Inputs()
    inp.icons, inp.references = [], {}
    for name, text in (("logo", svg_logo()), ("detail", svg_detail())):
        svg = work / f"{name}.svg"
        svg.write_text(text)
        refs = {}
        for s in [SOURCE_SIZE] + ICON_SIZES:
            png = work / f"{name}-{s}.png"
            subprocess.run([RSVG, "-w", str(s), "-h", str(s), "-o", str(png), str(svg)], check=True)
            refs[s] = png
        inp.references[name] = refs
        inp.icons.append(refs[SOURCE_SIZE])
    inp.theme = theme_icons(work / "theme")
    inp.large_png = work / f"photo-{BIG_W}x{BIG_H}.png"
    make_large_png(inp.large_png, BIG_W, BIG_H)
    inp.jpeg = work / "photo-5600x3200.jpg"
    inp.jpeg_progressive = work / "photo-5600x3200-progressive.jpg"
    make_large_jpegs(inp.jpeg, inp.jpeg_progressive)
    inp.batch = make_batch(work / "batch")
    inp.empty = empty_program(work)
    return inp


# ---------------------------------------------------------------- tools

class Tool:
    def __init__(self, name, argv_for, out_for):
        self.name, self.argv_for, self.out_for = name, argv_for, out_for


def converters(iconmill):
    """The tools that make icons of one input each."""
    tools = []
    if iconmill is not None:
        tools.append(Tool("iconmill", lambda i: [str(iconmill), str(i)],
                          lambda i: Path(str(i) + ".ico")))
    tools.append(Tool("imagemagick", lambda i: [
        CONVERT, str(i), "-define", "icon:auto-resize=256,128,64,48,32,16",
        str(i.with_name(i.name + ".magick.ico"))],
        lambda i: i.with_name(i.name + ".magick.ico")))
    tools.append(Tool("pillow", lambda i: [PYTHON, "-c", PILLOW_SNIPPET, str(i),
                                           str(i.with_name(i.name + ".pillow.ico"))],
                      lambda i: i.with_name(i.name + ".pillow.ico")))
    return tools


def job(tool, key, argv, out, stdout=None):
    """One (tool, input) cell: its command, the file it must leave (or None)
    and where its standard output goes (None: with its errors to the log)."""
    j = {"key": [tool, key], "argv": [str(a) for a in argv], "out": str(out) if out else None}
    if stdout:
        j["stdout"] = str(stdout)
    return j


def plan_jobs(inp, iconmill, zlib_inflate, work):
    """Every (tool, input) cell of the run."""
    jobs = []
    tools = converters(iconmill)
    for i in inp.icons + inp.theme + [inp.large_png, inp.jpeg, inp.jpeg_progressive]:
        jobs += [job(t.name, i.name, t.argv_for(i), t.out_for(i)) for t in tools]
    if zlib_inflate:
        jobs.append(job("zlib-inflate", inp.large_png.name, [zlib_inflate, inp.large_png], None))
    if os.access(PNGCHECK, os.X_OK):
        jobs.append(job("pngcheck", inp.large_png.name, [PNGCHECK, "-q", inp.large_png], None))
    if inp.empty:  # the floor under the inputs whose stages are shown
        for i in stage_inputs(inp):
            jobs.append(job(EMPTY_PROGRAM, i.name, [inp.empty], None))
    for j in (inp.jpeg, inp.jpeg_progressive):
        jobs.append(job("djpeg", j.name, [DJPEG, "-outfile", "/dev/null", j], None))
    script = work / "pillow_batch.py"
    script.write_text(PILLOW_BATCH)
    if iconmill:
        jobs.append(job("iconmill", BATCH, [iconmill] + inp.batch, str(inp.batch[-1]) + ".ico"))
    jobs.append(job("pillow", BATCH, [PYTHON, script] + inp.batch,
                    str(inp.batch[-1]) + ".pillow.ico"))
    return jobs


def stage_inputs(inp):
    """The inputs whose stages are shown: a 1024 px icon and the large PNG."""
    return [inp.icons[0], inp.large_png]


def time_jobs(jobs, runs, work):
    """Per (tool, input): median wall, peak RSS, output size, or an error.
    The runs happen in a lean worker process (see time_worker)."""
    request = {"runs": runs, "log": str(work / "child.log"), "jobs": jobs}
    proc = subprocess.run([PYTHON, "-S", "-I", __file__, "--time-worker"], input=json.dumps(request),
                          capture_output=True, text=True, check=True)
    reply = json.loads(proc.stdout)
    results = {}
    for j, r in zip(jobs, reply["jobs"]):
        key = tuple(j["key"])
        if r["error"]:
            results[key] = {"error": r["error"]}
        else:
            results[key] = {"time": statistics.median(r["walls"]), "rss": max(r["rss"]),
                            "cpu": statistics.median(r["cpus"]),
                            "bytes": Path(j["out"]).stat().st_size if j["out"] else None}
    return results, reply["floor"], reply["rss_by"]


# ---------------------------------------------------------------- quality

def premultiplied(img):
    a = np.asarray(img.convert("RGBA"), dtype=np.float64)
    alpha = a[..., 3:4] / 255.0
    return np.concatenate([a[..., :3] * alpha, a[..., 3:4]], axis=-1)


def psnr(test, ref):
    mse = float(np.mean((premultiplied(test) - premultiplied(ref)) ** 2))
    return math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def ico_psnr(ico, refs):
    """{size: PSNR or error text} for one icon against the reference PNGs."""
    out = {}
    try:
        with Image.open(ico) as im:
            if im.format != "ICO":
                return {s: f"not ICO ({im.format})" for s in ICON_SIZES}
            have = im.ico.sizes()
            for s in ICON_SIZES:
                if (s, s) not in have:
                    out[s] = "missing"
                    continue
                try:
                    frame = im.ico.getimage((s, s))
                    with Image.open(refs[s]) as ref:
                        if frame.size != ref.size:
                            out[s] = f"size {frame.size}"
                        else:
                            out[s] = psnr(frame, ref)
                except Exception as e:  # a broken entry is reported, not fatal
                    out[s] = f"unreadable: {e}"
    except Exception as e:
        return {s: f"unreadable: {e}" for s in ICON_SIZES}
    return out


# ---------------------------------------------------------------- SVG
# Pillow reads no SVG, so the SVG peers are ImageMagick making the same icon
# and rsvg-convert exporting the one 256 px PNG a user would make by hand.

TANGO = Path("/usr/share/icons/Tango/scalable")
TANGO_ICONS = ("apps/internet-web-browser.svg", "apps/utilities-terminal.svg",
               "actions/system-log-out.svg")
HEAVY_SVG = "drawing-3000-paths.svg"
MINIMAL_SVG = "minimal.svg"
RSVG_EXPORT = "rsvg-convert -w 256"
RSVG_EACH = "rsvg-convert x100"
SVG_BATCH = "batch of 100 Tango SVGs"
# 100 files as a script does them: one rsvg-convert process each.
RSVG_LOOP = f'for f do {RSVG} -w 256 -h 256 "$f" -o "$f.png" || exit 1; done'


def svg_heavy(paths=3000, side=256):
    """A heavy drawing, the same on every run: `paths` filled and stroked
    curves, most with one of 18 gradients, in 12 groups that each have an
    opacity of their own, over a shadow of 100 curves blurred by a Gaussian
    filter, on a gradient rounded square."""
    rng = random.Random(11)  # random() gives the same sequence in every Python

    def uniform(a, b):
        return a + (b - a) * rng.random()

    def pick(n):
        return int(rng.random() * n)

    def colour():
        return f"#{pick(0x1000000):06x}"

    def blob(reach):
        """A closed curve of four cubic segments around a random centre."""
        cx, cy = uniform(16, side - 16), uniform(16, side - 16)
        r = uniform(2, reach)
        angles = sorted(uniform(0, 2 * math.pi) for _ in range(4))
        pts = [(cx + r * uniform(0.6, 1.2) * math.cos(a), cy + r * uniform(0.6, 1.2) * math.sin(a))
               for a in angles]
        d = [f"M{pts[0][0]:.2f} {pts[0][1]:.2f}"]
        for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1]):
            c = [uniform(-r / 2, r / 2) for _ in range(4)]
            d.append(f"C{x0 + c[0]:.2f} {y0 + c[1]:.2f} {x1 + c[2]:.2f} {y1 + c[3]:.2f} "
                     f"{x1:.2f} {y1:.2f}")
        return " ".join(d) + "Z"

    defs = []
    for g in range(12):
        defs.append(f'<linearGradient id="l{g}" x1="0" y1="0" x2="{uniform(0.3, 1):.2f}" '
                    f'y2="{uniform(0.3, 1):.2f}"><stop offset="0" stop-color="{colour()}"/>'
                    f'<stop offset="1" stop-color="{colour()}" stop-opacity="0.7"/>'
                    '</linearGradient>')
    for g in range(6):
        defs.append(f'<radialGradient id="r{g}" cx="0.4" cy="0.35" r="0.7">'
                    '<stop offset="0" stop-color="#ffffff"/>'
                    f'<stop offset="0.5" stop-color="{colour()}"/>'
                    f'<stop offset="1" stop-color="{colour()}"/></radialGradient>')
    defs.append('<filter id="soft" x="-10%" y="-10%" width="120%" height="120%">'
                '<feGaussianBlur stdDeviation="4"/></filter>')
    body = [f'<rect x="8" y="8" width="{side - 16}" height="{side - 16}" rx="40" '
            'fill="url(#r0)"/>']
    shadow = "".join(f'<path d="{blob(30)}" fill="#000" fill-opacity="0.5"/>' for _ in range(100))
    body.append(f'<g filter="url(#soft)">{shadow}</g>')
    groups = 12
    for _ in range(groups):
        items = []
        for _ in range((paths - 100) // groups):
            fill = f"url(#l{pick(12)})" if rng.random() < 0.8 else f"url(#r{pick(6)})"
            items.append(f'<path d="{blob(14)}" fill="{fill}" stroke="{colour()}" '
                         'stroke-width="0.6"/>')
        body.append(f'<g opacity="{uniform(0.6, 0.95):.2f}">{"".join(items)}</g>')
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{side}" height="{side}" '
            f'viewBox="0 0 {side} {side}">\n<defs>{"".join(defs)}</defs>\n'
            + "\n".join(body) + "\n</svg>\n")


def svg_minimal():
    """One square: what is left is starting librsvg."""
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48">'
            '<rect x="4" y="4" width="40" height="40" fill="#3465a4"/></svg>\n')


def tango_batch(folder, n=100):
    """n different Tango icons, evenly spread over the theme's drawings
    (links resolved, each drawing once, in the order of their paths), copied
    under names of their own."""
    drawings = sorted({p.resolve() for p in TANGO.glob("*/*.svg")})
    if len(drawings) < n:
        return []
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(n):
        src = drawings[i * len(drawings) // n]
        dst = folder / f"{i:03d}-{src.name}"
        shutil.copyfile(src, dst)
        paths.append(dst)
    return paths


def prepare_svg_inputs(work):
    """Copies the Tango icons (iconmill writes beside its input), writes the
    heavy drawing and the minimal one, and makes the batch."""
    folder = work / "svg"
    folder.mkdir(parents=True, exist_ok=True)
    inp = Inputs()
    inp.svgs = []
    for rel in TANGO_ICONS:
        if (TANGO / rel).is_file():
            dst = folder / Path(rel).name
            shutil.copyfile(TANGO / rel, dst)
            inp.svgs.append(dst)
    heavy = folder / HEAVY_SVG
    heavy.write_text(svg_heavy())
    inp.svgs.append(heavy)
    inp.minimal = folder / MINIMAL_SVG
    inp.minimal.write_text(svg_minimal())
    inp.batch = tango_batch(work / "svg-batch") if TANGO.is_dir() else []
    return inp


def svg_tools(iconmill):
    """iconmill and ImageMagick making the icon, rsvg-convert one 256 px PNG."""
    tools = [t for t in converters(iconmill) if t.name != "pillow"]
    tools.append(Tool(RSVG_EXPORT, lambda i: [RSVG, "-w", "256", "-h", "256", str(i), "-o",
                                              str(i) + ".rsvg-256.png"],
                      lambda i: Path(str(i) + ".rsvg-256.png")))
    return tools


def plan_svg_jobs(inp, iconmill):
    jobs = []
    tools = svg_tools(iconmill)
    for i in inp.svgs + [inp.minimal]:
        jobs += [job(t.name, i.name, t.argv_for(i), t.out_for(i)) for t in tools]
    if inp.batch:
        if iconmill:
            jobs.append(job("iconmill", SVG_BATCH, [iconmill] + inp.batch,
                            str(inp.batch[-1]) + ".ico"))
        jobs.append(job(RSVG_EACH, SVG_BATCH, ["/bin/sh", "-c", RSVG_LOOP, "sh"] + inp.batch,
                        str(inp.batch[-1]) + ".png"))
    return jobs


def ico_entries(ico):
    """The sizes of the entries Pillow finds in an icon's directory, each
    entry decoded; or why it cannot read them."""
    try:
        with Image.open(ico) as im:
            if im.format != "ICO":
                return f"not ICO ({im.format})"
            sizes = [e["width"] for e in im.ico.entry]
            for e in im.ico.entry:
                im.ico.getimage((e["width"], e["height"])).load()
            return sizes
    except Exception as e:  # reported, not fatal
        return f"unreadable: {e}"


def entries_ok(entries):
    return not isinstance(entries, str) and sorted(entries) == ICON_SIZES


def magick_svg_reader():
    """How this ImageMagick reads SVG: its own coder, or its delegate."""
    formats = subprocess.run([CONVERT, "-list", "format"], capture_output=True, text=True).stdout
    if re.search(r"^\s*SVG\*?\s", formats, re.M):
        return "its own SVG coder"
    delegates = subprocess.run([CONVERT, "-list", "delegate"], capture_output=True,
                               text=True).stdout
    line = re.search(r"^\s*svg\s*=>\s*(.*)$", delegates, re.M)
    if line:
        return (f"no SVG coder: its delegate {line.group(1).strip()} draws the document at its "
                "own size, then ImageMagick resizes that")
    return "no SVG coder and no SVG delegate"


def svg_bench(work, iconmill, runs):
    """SVG input against ImageMagick and rsvg-convert: timing, targets, and
    the icons read back."""
    print("\n== SVG: Tango icons, a heavy drawing, a batch (whole process; medians) ==")
    print(f"imagemagick reads SVG with {magick_svg_reader()}")
    inp = prepare_svg_inputs(work)
    if not inp.batch or len(inp.svgs) < len(TANGO_ICONS) + 1:
        print(f"Tango icons NOT FOUND under {TANGO} (package tango-icon-theme): "
              "the heavy drawing only")
    jobs = plan_svg_jobs(inp, iconmill)
    results, floor, rss_by = time_jobs(jobs, runs, work)
    print(f"(maxRSS via {rss_by}; its floor: {floor / 1024:.1f} MiB; cpu = user + system, "
          "with the children waited for)")
    order = []
    for j in jobs:
        if j["key"][1] not in order:
            order.append(j["key"][1])
    rows = []
    for name in order:
        base = results.get(("iconmill", name), {})
        for j in jobs:
            if j["key"][1] != name:
                continue
            tool = j["key"][0]
            r = results[(tool, name)]
            if "error" in r:
                rows.append([name, tool, "FAILED", "", "", "", r["error"][:60]])
                continue
            ratio = ""
            if tool != "iconmill" and "time" in base:
                ratio = f"{base['time'] / r['time']:.2f}x"
            rows.append([name, tool, f"{r['time'] * 1000:.1f}", f"{r['cpu'] * 1000:.1f}",
                         f"{r['rss'] / 1024:.1f}", f"{r['bytes']:,}", ratio])
    table(["input", "tool", "ms", "cpu ms", "maxRSS MiB", "out bytes", "iconmill/other"], rows)
    if not iconmill:
        print("\niconmill not built: peer figures only.")
        return 0

    def t(tool, name):
        return results.get((tool, name), {}).get("time")

    lines = []
    for svg in inp.svgs:
        n = svg.name
        for peer, need in ((RSVG_EXPORT, 1.2), ("imagemagick", 0.5)):
            mine, theirs = t("iconmill", n), t(peer, n)
            if mine and theirs:
                what = "one rsvg-convert 256 px PNG" if peer == RSVG_EXPORT else peer
                lines.append(check(f"{n}: iconmill's six sizes / {what}", f"{mine / theirs:.2f}x",
                                   mine / theirs <= need, f"<= {need:.2f}x"))
    mine, theirs = t("iconmill", SVG_BATCH), t(RSVG_EACH, SVG_BATCH)
    if mine and theirs:
        lines.append(check(f"{SVG_BATCH}: one iconmill run / 100 rsvg-convert runs",
                           f"{mine / theirs:.2f}x", mine / theirs <= 0.5, "<= 0.50x"))
    want = ", ".join(str(s) for s in ICON_SIZES)
    for svg in inp.svgs + [inp.minimal]:
        if "error" in results[("iconmill", svg.name)]:
            continue
        entries = ico_entries(Path(str(svg) + ".ico"))
        shown = (entries if isinstance(entries, str)
                 else ", ".join(str(s) for s in sorted(entries)))
        lines.append(check(f"{svg.name}: entries Pillow reads in iconmill's icon", shown,
                           entries_ok(entries), want))
    if inp.batch and t("iconmill", SVG_BATCH):
        good = sum(entries_ok(ico_entries(Path(str(s) + ".ico"))) for s in inp.batch)
        lines.append(check(f"{SVG_BATCH}: icons with all {len(ICON_SIZES)} sizes read by Pillow",
                           f"{good} of {len(inp.batch)}", good == len(inp.batch),
                           f"{len(inp.batch)} of {len(inp.batch)}"))
    print("\n== SVG targets (ratios of medians from this run) ==")
    report_targets("SVG", lines)

    # Not targets: where the time goes, and how close each 256 px entry is
    # to rsvg-convert's own 256 px drawing.
    start = results.get(("iconmill", MINIMAL_SVG), {})
    if "cpu" in start:
        print(f"\nStarting librsvg (iconmill on {MINIMAL_SVG}, one square): "
              f"{start['time'] * 1000:.1f} ms, cpu {start['cpu'] * 1000:.1f} ms; "
              "as a share of iconmill's cpu time on")
        for svg in inp.svgs:
            r = results.get(("iconmill", svg.name), {})
            if "cpu" in r:
                print(f"  {svg.name}: {100 * min(1, start['cpu'] / r['cpu']):.0f}% "
                      f"of {r['cpu'] * 1000:.1f} ms")
    print("\n256 px entry vs rsvg-convert -w 256 -h 256, PSNR in dB (premultiplied RGBA):")
    rows = []
    for svg in inp.svgs:
        ref = Path(str(svg) + ".rsvg-256.png")
        row = [svg.name]
        for tool, ico in (("iconmill", Path(str(svg) + ".ico")),
                          ("imagemagick", svg.with_name(svg.name + ".magick.ico"))):
            if "error" in results.get((tool, svg.name), {}) or not ref.exists():
                row.append("no icon")
                continue
            try:
                with Image.open(ico) as im, Image.open(ref) as drawn:
                    row.append(fmt_db(psnr(im.ico.getimage((256, 256)), drawn)))
            except Exception as e:  # reported, not fatal
                row.append(f"unreadable: {e}"[:40])
        rows.append(row)
    table(["input", "iconmill", "imagemagick"], rows)
    return 0


# ---------------------------------------------------------------- other formats
# Large photos in the formats read beside PNG, JPEG and SVG, against
# ImageMagick, Pillow where it reads the format, and the format library's own
# command-line decoder: the floor, a decode of the same file with nothing
# scaled or encoded after it (y4m output, raw planes, costs next to nothing;
# for TIFF, tiff2rgba's uncompressed copy, written to memory; for BMP,
# netpbm's bmptopnm, its output thrown away).

TIFF2RGBA, TIFFCP = "/usr/bin/tiff2rgba", "/usr/bin/tiffcp"
BMPTOPNM = "/usr/bin/bmptopnm"
AVIFENC, AVIFDEC = "/usr/bin/avifenc", "/usr/bin/avifdec"
HEIFENC, HEIFCONVERT = "/usr/bin/heif-enc", "/usr/bin/heif-convert"
PHOTO_W, PHOTO_H = 4000, 3000  # a 12-megapixel phone photo: AVIF and HEIC
RASTER_W, RASTER_H = 3264, 2448  # 8 megapixels: BMP (24 MB at 24 bits) and TIFF
# iconmill's time / the floor's at most this, by the floor.
FLOOR_TARGETS = {"bmptopnm": 1.0, "tiff2rgba": 1.0, "avifdec": 1.2, "heif-convert": 1.2}
# The LZW TIFF's, kept from before the deflate and uncompressed ones.
LZW_FLOOR_TARGET = 1.2


def prepare_format_inputs(work):
    """An 8-megapixel photo as a 24-bit BMP and as deflate, uncompressed and
    LZW TIFFs, a 12-megapixel one as an 8-bit 4:2:0 AVIF and a HEIC, made
    fresh: {name: (path, floor job's argv and stdout, or None, Pillow reads
    it)}."""
    folder = work / "formats"
    folder.mkdir(parents=True, exist_ok=True)
    out = {}
    # tiff2rgba seeks in what it writes, which /dev/null refuses: a file in
    # memory where there is room for one.
    shm = Path("/dev/shm")
    copy = (shm if shm.is_dir() and os.access(shm, os.W_OK) else folder) / "tiff2rgba-out.tif"
    raster = Image.fromarray(photo_pixels(RASTER_W, RASTER_H, 6), "RGB")
    stem = f"photo-{RASTER_W}x{RASTER_H}"
    bmp = folder / f"{stem}.bmp"
    raster.save(bmp)
    out[bmp.name] = (bmp, ([BMPTOPNM, bmp], "/dev/null"), True)
    plain = folder / f"{stem}-uncompressed.tif"
    raster.save(plain)  # one strip
    out[plain.name] = (plain, ([TIFF2RGBA, "-c", "none", plain, copy], None), True)
    deflate = folder / f"{stem}-deflate.tif"
    subprocess.run([TIFFCP, "-c", "zip", plain, deflate], check=True)  # strips of a row
    out[deflate.name] = (deflate, ([TIFF2RGBA, "-c", "none", deflate, copy], None), True)
    lzw = folder / f"{stem}-lzw.tif"
    raster.save(lzw, compression="tiff_lzw")  # strips of about 64 KiB
    out[lzw.name] = (lzw, ([TIFF2RGBA, "-c", "none", lzw, copy], None), True)
    del raster
    png = folder / "photo.png"
    Image.fromarray(photo_pixels(PHOTO_W, PHOTO_H, 3), "RGB").save(png, compress_level=1)
    stem = f"photo-{PHOTO_W}x{PHOTO_H}"
    if os.access(AVIFENC, os.X_OK):
        avif = folder / f"{stem}.avif"
        subprocess.run([AVIFENC, "-s", "8", "-y", "420", "--min", "20", "--max", "30", png, avif],
                       check=True, capture_output=True)
        out[avif.name] = (avif, ([AVIFDEC, avif, folder / "avifdec-out.y4m"], None), False)
    if os.access(HEIFENC, os.X_OK):
        heic = folder / f"{stem}.heic"
        subprocess.run([HEIFENC, "-q", "80", png, "-o", heic], check=True, capture_output=True)
        out[heic.name] = (heic, ([HEIFCONVERT, "--quiet", heic, folder / "heif-convert-out.y4m"],
                                 None), False)
    return out


def formats_bench(work, iconmill, runs):
    """BMP, TIFF, AVIF and HEIC photos: speed, memory and the targets."""
    print(f"\n== Other formats: {RASTER_W}x{RASTER_H} and {PHOTO_W}x{PHOTO_H} photos "
          "(whole process; medians) ==")
    inputs = prepare_format_inputs(work)
    tools = converters(iconmill)
    jobs = []
    for name, (path, floor, pillow_reads) in inputs.items():
        jobs += [job(t.name, name, t.argv_for(path), t.out_for(path)) for t in tools
                 if t.name != "pillow" or pillow_reads]
        if floor:
            argv, stdout = floor
            jobs.append(job(Path(str(argv[0])).name, name, argv, None, stdout))
    results, floor_rss, rss_by = time_jobs(jobs, runs, work)
    print(f"(maxRSS via {rss_by}; its floor: {floor_rss / 1024:.1f} MiB)")
    rows = []
    for j in jobs:
        tool, name = j["key"]
        r = results[(tool, name)]
        if "error" in r:
            rows.append([name, tool, "FAILED", "", "", r["error"][:60]])
            continue
        base = results.get(("iconmill", name), {})
        ratio = f"{r['time'] / base['time']:.2f}x" if tool != "iconmill" and "time" in base else ""
        size = f"{r['bytes']:,}" if r["bytes"] is not None else "-"
        rows.append([name, tool, f"{r['time'] * 1000:.1f}", f"{r['rss'] / 1024:.1f}", size, ratio])
    table(["input", "tool", "ms", "maxRSS MiB", "ico bytes", "other/iconmill"], rows)
    if not iconmill:
        return 0

    def t(tool, name):
        return results.get((tool, name), {}).get("time")

    lines = []
    for name, (path, floor, _) in inputs.items():
        mine = t("iconmill", name)
        theirs = t("imagemagick", name)
        if mine and theirs:
            lines.append(check(f"{name}: imagemagick time / iconmill time", f"{theirs / mine:.2f}x",
                               theirs / mine >= 3, ">= 3x"))
        if floor:
            tool = Path(str(floor[0][0])).name
            need = LZW_FLOOR_TARGET if name.endswith("-lzw.tif") else FLOOR_TARGETS[tool]
            theirs = t(tool, name)
            if mine and theirs:
                shown = f"{tool} > /dev/null" if floor[1] else tool
                lines.append(check(f"{name}: iconmill / {shown} decode alone",
                                   f"{mine / theirs:.2f}x", mine / theirs <= need, f"<= {need:.2f}x"))
        entries = ico_entries(Path(str(path) + ".ico")) if mine else "no icon"
        shown = entries if isinstance(entries, str) else ", ".join(str(s) for s in sorted(entries))
        lines.append(check(f"{name}: entries Pillow reads in iconmill's icon", shown,
                           entries_ok(entries), ", ".join(str(s) for s in ICON_SIZES)))
    print("\n== Other formats' targets (ratios of medians from this run) ==")
    report_targets("formats", lines)
    return 0


# ---------------------------------------------------------------- peak memory
# doc/design.md's table of what one conversion of an 8000 x 6000 picture costs
# in each format read: the peak resident memory of the whole process.

MEMORY_W, MEMORY_H = 8000, 6000


def make_memory_inputs(folder):
    """The same photo, with a soft alpha vignette where the format holds
    alpha, in each format: {label: path}."""
    folder.mkdir(parents=True, exist_ok=True)
    w, h = MEMORY_W, MEMORY_H
    rgb = photo_pixels(w, h, 4)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    d = np.hypot((x - w / 2) / (w / 2), (y - h / 2) / (h / 2))
    alpha = np.clip((1.25 - d) * 4 * 255, 0, 255).astype(np.uint8)
    del x, y, d
    rgba = Image.fromarray(np.dstack([rgb, alpha]), "RGBA")
    opaque = Image.fromarray(rgb, "RGB")
    out = {}

    def add(label, name, save):
        path = folder / name
        save(path)
        out[label] = path

    add("PNG, RGBA", "m.png", lambda p: rgba.save(p, compress_level=1))
    add("JPEG, baseline", "m.jpg", lambda p: opaque.save(p, quality=90))
    add("JPEG, progressive", "m-progressive.jpg",
        lambda p: opaque.save(p, quality=90, progressive=True))
    add("GIF", "m.gif", lambda p: opaque.quantize(256).save(p))
    add("WebP, lossy with alpha", "m.webp", lambda p: rgba.save(p, quality=80))
    add("BMP, 32-bit", "m.bmp", lambda p: rgba.save(p))
    add("TIFF, LZW, RGBA", "m.tif", lambda p: rgba.save(p, compression="tiff_lzw"))
    add("ICO, one PNG entry", "m.ico", lambda p: p.write_bytes(ico_of_png(folder / "m.png")))
    png = folder / "m.png"
    if os.access(AVIFENC, os.X_OK):
        add("AVIF, 8-bit 4:2:0 with alpha", "m.avif",
            lambda p: subprocess.run([AVIFENC, "-s", "9", "-y", "420", "--min", "20", "--max", "30",
                                      png, p], check=True, capture_output=True))
    if os.access(HEIFENC, os.X_OK):
        add("HEIC, 8-bit 4:2:0 with alpha", "m.heic",
            # x265's fastest preset: only the decoder's memory is measured.
            lambda p: subprocess.run([HEIFENC, "-q", "80", "-p", "preset=ultrafast", png, "-o", p],
                                     check=True, capture_output=True))
    return out


def ico_of_png(png):
    """An icon whose one entry is the whole PNG file (its directory says 0, 256 or more)."""
    data = png.read_bytes()
    return (struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(data), 22)
            + data)


def memory_bench(work, iconmill):
    print(f"\n== Peak memory: one {MEMORY_W} x {MEMORY_H} picture in each format ==")
    inputs = make_memory_inputs(work / "memory")
    rows = []
    for label, path in inputs.items():
        log = work / "memory.log"
        wall, rss, err, cpu = run_once([str(iconmill), str(path)], str(path) + ".ico", str(log),
                                       str(work / "memory.mem"))
        if err:
            rows.append([label, f"{path.stat().st_size / 2**20:.1f}", "FAILED", err[:60]])
        else:
            rows.append([label, f"{path.stat().st_size / 2**20:.1f}", f"{rss / 1024:.0f}",
                         f"{wall:.2f}"])
    table(["input", "file MiB", "peak RSS MiB", "s"], rows)
    return 0


# ---------------------------------------------------------------- many files
# A folder tree of 1,000 icons' pictures converted by one process, and by
# find | xargs handing 64 files to each process, one process at a time and
# then two (and nproc) at once: each file is independent, so the speed-up
# should be near the number of processes while there are cores for them.

MANY_FOLDERS, MANY_PER_FOLDER = 10, 100
MANY = f"{MANY_FOLDERS * MANY_PER_FOLDER} 512px PNGs in {MANY_FOLDERS} folders"
XARGS_LINE = 'find "$1" -name "*.png" -print0 | xargs -0 {p}-n 64 "$2"'


def many_icons_written(files):
    """How many of the files have a whole icon beside them: the six sizes in
    the directory, every entry within the file."""
    good = 0
    want = sorted(ICON_SIZES)
    for f in files:
        ico = Path(str(f) + ".ico")
        try:
            data = ico.read_bytes()
        except OSError:
            continue
        if len(data) < 6 or struct.unpack_from("<HHH", data) != (0, 1, len(want)):
            continue
        sizes, inside = [], True
        for i in range(len(want)):
            w, _, _, _, _, _, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
            sizes.append(w or 256)
            inside &= 6 + 16 * len(want) <= offset and offset + length <= len(data)
        good += inside and sorted(sizes) == want
    return good


def batch_bench(work, iconmill, runs):
    cores = len(os.sched_getaffinity(0))
    print(f"\n== Many files: {MANY}, on {cores} cores (whole run; medians) ==")
    folder = work / "many"
    shutil.rmtree(folder, ignore_errors=True)
    files = []
    for k in range(MANY_FOLDERS):
        files += make_batch(folder / f"set-{k:02d}", n=MANY_PER_FOLDER, seed=100 + k)
    shown = ["one process", "xargs -n 64"]
    argvs = {"one process": [iconmill] + files,
             "xargs -n 64": ["/bin/sh", "-c", XARGS_LINE.format(p=""), "sh", folder, iconmill]}
    for p in sorted({2, cores}):
        name = f"xargs -P {p} -n 64"
        shown.append(name)
        argvs[name] = ["/bin/sh", "-c", XARGS_LINE.format(p=f"-P {p} "), "sh", folder, iconmill]
    print("one process: iconmill FILE1 ... FILE1000; xargs: "
          + XARGS_LINE.format(p="[-P N] ").replace('"$1"', "DIR").replace('"$2"', "iconmill"))
    print(f"load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    jobs = [job(name, MANY, argvs[name], str(files[0]) + ".ico") for name in shown]
    results, _, _ = time_jobs(jobs, runs, work)
    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    # Every variant once more from no icons at all, counting what it wrote.
    written = {}
    for name in shown:
        for f in files:
            Path(str(f) + ".ico").unlink(missing_ok=True)
        subprocess.run([str(a) for a in argvs[name]], check=False)
        written[name] = many_icons_written(files)
    base = results[("one process", MANY)].get("time")
    rows, lines = [], []
    for name in shown:
        r = results[(name, MANY)]
        if "error" in r:
            rows.append([name, "FAILED", "", "", r["error"][:60]])
            continue
        speed = f"{base / r['time']:.2f}x" if base else ""
        rows.append([name, f"{r['time']:.2f}", f"{r['cpu']:.2f}",
                     f"{r['time'] * 1000 / len(files):.2f}", speed])
        lines.append(check(f"{name}: icons written, whole", f"{written[name]} of {len(files)}",
                           written[name] == len(files), f"{len(files)} of {len(files)}"))
        at_once = int(name.split("-P ")[1].split()[0]) if "-P" in name else 1
        if at_once > 1 and base:
            need = 0.8 * min(at_once, cores)
            lines.append(check(f"{name}: one process's time / this", f"{base / r['time']:.2f}x",
                               base / r["time"] >= need, f">= {need:.2f}x"))
    table(["run", "s", "cpu s", "ms a file", "one process / this"], rows)
    print("\n== Many files' targets (ratios of medians from this run) ==")
    report_targets("many files", lines)
    return 0


# ---------------------------------------------------------------- stages
# Where a 1024 px icon's and the large PNG's time goes. Two witnesses:
# perf's samples of whole settled runs (processor time, the kernel's
# included), each put in the stage of the innermost function on its call
# stack that names one; and micro_bench's in-process stages (Google
# Benchmark, warm: the same memory again and again, no process around them).

PERF = "/usr/bin/perf"
# (stage, pattern of a frame "symbol (object)"), in the order a frame is
# tried; a sample goes to the first stage that its innermost matching frame
# names. Frames are iconmill's own functions and library entry points, so
# that an inlined helper falls to its caller's stage.
STAGES = (
    ("start: exec, loader, heap set-up",
     r"\b(load_elf_binary|bprm_execve|do_execveat_common\S*|_dl_start|_dl_start_user|dl_main|"
     r"_dl_init|_dl_relocate_object|_dl_map_object\w*|__libc_early_init|call_init|_init|"
     r"tcache_init)\b|^_start \(.*ld-linux|iconmill::prepare_(memory|process)\b"),
    ("exit", r"\b(do_exit|do_group_exit|exit_mmap|__run_exit_handlers|_dl_fini|exit)\b"),
    # perf's unwinding stops in some of libc's functions: those that a
    # stage calls are named here too.
    ("read the file", r"iconmill::.*\b(read_exact|read_file|input_file::\w+)\b|"
                      r"\b__(GI___)?libc_read\b"),
    ("write the icon", r"iconmill::.*\bwrite_file|\b__(GI___)?libc_write\b"),
    ("decode: inflate", r"\b(deflate_decompress\w*|libdeflate_\w*decompress\w*|adler32\w*)\b|"
                        r"iconmill::png::.*\b(inflate\w*|stream_inflater)"),
    ("decode: unfilter", r"iconmill::.*unfilter"),
    ("encode: the 256 px PNG", r"iconmill::.*\b(encode_png|image_deflater)\b|iconmill::png::.*\bfilter|"
                               r"\b(deflate_compress\w*|libdeflate_\w*compress\w*|"
                               r"deflate_make_huffman\w*|deflate_flush_block)\b"),
    ("encode: the DIBs, the directory", r"iconmill::.*\b(encode_ico|encode_dib)\b"),
    ("fresh memory (malloc, mappings, zeroed pages)",
     r"iconmill::.*\b(map_pages|allocate_pixel_memory|work_buffer::allocate)\b|"
     r"\b(__GI_madvise|madvise|__mmap\w*|_int_malloc|sysmalloc|_int_free|malloc_consolidate)\b"),
    ("scale", r"iconmill::(scaling::|.*\b(square_scaler|scale_to_squares)\b|.*::engine::)"),
    ("decode: chunks, CRCs, to RGBA", r"iconmill::(png::|.*\bdecode_png)"),
    ("decode: other formats", r"iconmill::.*\bdecode_"),
)
OTHER_STAGE = "other (libc, kernel, the rest)"


def perf_works():
    if not os.access(PERF, os.X_OK):
        return "perf not found (Debian package linux-perf)"
    probe = subprocess.run([PERF, "stat", "-e", "cpu-clock", "-x,", "/bin/true"],
                           capture_output=True, text=True)
    return None if probe.returncode == 0 else f"perf does not run: {probe.stderr.strip()[-80:]}"


def perf_stages(iconmill, path, cpu_seconds, work):
    """{stage: samples} of iconmill's settled runs on `path` (the first run,
    after another program, left out), with the number of runs; or an error."""
    runs = max(5, min(100, math.ceil(1.5 / max(cpu_seconds, 1e-3))))
    freq = int(max(500, min(20000, 3000 / (runs * max(cpu_seconds, 1e-3)))))
    data = work / f"perf-{path.name}.data"
    loop = 'i=0; while [ "$i" -lt "$0" ]; do "$1" "$2" || exit 1; i=$((i+1)); done'
    rec = subprocess.run([PERF, "record", "-q", "-F", str(freq), "--call-graph", "dwarf,16384",
                          "-o", str(data), "--", "/bin/sh", "-c", loop, str(runs + 1),
                          str(iconmill), str(path)], capture_output=True, text=True)
    if rec.returncode != 0:
        return None, runs, f"perf record failed: {rec.stderr.strip()[-80:]}"
    script = subprocess.run([PERF, "script", "-i", str(data), "-F", "comm,pid,ip,sym,dso"],
                            capture_output=True, text=True)
    data.unlink(missing_ok=True)
    samples = []  # (pid, comm, frames leaf first)
    for block in script.stdout.split("\n\n"):
        lines = block.strip("\n").split("\n")
        if not lines or not lines[0].strip():
            continue
        head = lines[0].split()
        if len(head) < 2 or not head[1].isdigit():
            continue
        frames = [ln.strip().split(None, 1)[1] if " " in ln.strip() else ln.strip()
                  for ln in lines[1:] if ln.startswith("\t")]
        samples.append((int(head[1]), head[0], frames))
    # The processes that became iconmill (their exec shows under the shell's
    # name), the first of them left out.
    pids = []
    for pid, comm, _ in samples:
        if comm == "iconmill" and pid not in pids:
            pids.append(pid)
    kept = set(pids[1:])
    rules = [(name, re.compile(rx)) for name, rx in STAGES]
    counts = {name: 0 for name, _ in STAGES}
    counts[OTHER_STAGE] = 0
    for pid, _, frames in samples:
        if pid not in kept:
            continue
        stage = OTHER_STAGE
        for frame in frames:
            hit = next((name for name, rx in rules if rx.search(frame)), None)
            if hit:
                stage = hit
                break
        counts[stage] += 1
    return counts, runs, None


def micro_stages(micro_bench, paths, reps):
    """{benchmark name: median real time in ms} of micro_bench's stages for
    `paths`, or an error."""
    # Google Benchmark takes POSIX extended expressions, which refuse an escaped "-".
    names = "|".join(re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", p.name) for p in paths)
    r = subprocess.run([str(micro_bench), f"--benchmark_filter=/({names})$",
                        "--benchmark_format=json", f"--benchmark_repetitions={reps}",
                        "--benchmark_report_aggregates_only=true"] + [str(p) for p in paths],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None, f"micro_bench failed: {r.stderr.strip()[-80:]}"
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    out = {}
    for b in json.loads(r.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = b["real_time"] * scale[b["time_unit"]]
    return out, None


def stages_bench(work, iconmill, args, inp, results):
    print("\n== Where the time goes: a 1024 px icon and the large PNG ==")
    paths = stage_inputs(inp)
    why_not = perf_works()
    print("whole process: the medians above (settled, interleaved runs); floor: an empty C "
          "program linked statically, timed with them;")
    print(f"stages: {why_not or 'perf record -e cpu-clock --call-graph dwarf of settled runs'}"
          + ("" if why_not else ", each sample in the stage of the innermost function on its "
             "stack that names one; ms = share x iconmill's median CPU time"))
    for path in paths:
        me = results.get(("iconmill", path.name), {})
        floor = results.get((EMPTY_PROGRAM, path.name), {})
        if "time" not in me:
            continue
        print(f"\n{path.name}: iconmill {me['time'] * 1000:.1f} ms wall, {me['cpu'] * 1000:.1f} ms CPU"
              + (f"; floor {floor['time'] * 1000:.2f} ms wall, {floor['cpu'] * 1000:.2f} ms CPU"
                 if "time" in floor else ""))
        if why_not:
            continue
        counts, runs, err = perf_stages(iconmill, path, me["cpu"], work)
        if err:
            print(f"  {err}")
            continue
        total = sum(counts.values())
        if not total:
            print("  no samples")
            continue
        rows = [[stage, f"{n * me['cpu'] * 1000 / total:.2f}", f"{100 * n / total:.1f}%"]
                for stage, n in counts.items() if n]
        rows.append(["whole process", f"{me['cpu'] * 1000:.2f}", "100.0%"])
        if "cpu" in floor:
            rows.append(["floor: an empty static program, start to exit",
                         f"{floor['cpu'] * 1000:.2f}", f"{100 * floor['cpu'] / me['cpu']:.1f}%"])
        table(["stage", "ms CPU", "share"], rows)
        print(f"({total} samples of {runs} runs)")
    micro = args.micro_bench
    if not os.access(micro, os.X_OK):
        print(f"\nmicro_bench NOT FOUND at {micro}: no in-process stages")
        return
    figures, err = micro_stages(micro, paths, 3)
    if err:
        print(f"\n{err}")
        return
    print("\nIn process (micro_bench, Google Benchmark JSON, median of 3 repetitions; warm, "
          "no process start, no file):")
    table(["benchmark", "ms"], [[name, f"{ms:.2f}"] for name, ms in figures.items()])


# ---------------------------------------------------------------- report

def table(header, rows):
    widths = [max(len(str(c)) for c in col) for col in zip(header, *rows)]
    line = lambda cells: "  ".join(str(c).rjust(w) if i else str(c).ljust(w)
                                   for i, (c, w) in enumerate(zip(cells, widths)))
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))


def fmt_db(v):
    if isinstance(v, str):
        return v
    return "inf" if v == math.inf else f"{v:.2f}"


def tool_version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=30).stdout
        return out.strip().splitlines()[0]
    except Exception as e:
        return f"unknown ({e})"


def ico_entries_psnr(ico, ref_ico):
    """{size: PSNR} of each entry of `ico` against the same entry of `ref_ico`."""
    out = {}
    with Image.open(ico) as a, Image.open(ref_ico) as b:
        for s in ICON_SIZES:
            out[s] = psnr(a.ico.getimage((s, s)), b.ico.getimage((s, s)))
    return out


def check(label, value, ok, need):
    """One line of the targets' table."""
    return [label, value, need, "met" if ok else "NOT MET"]


# Every target of the run, by part, for the summary at its end.
ALL_TARGETS = []


def report_targets(part, lines):
    """Prints a part's targets and keeps them for the summary."""
    table(["target", "measured", "required", "result"], lines)
    missed = [line for line in lines if line[3] != "met"]
    print(f"\n{len(lines) - len(missed)} of {len(lines)} {part} targets met.")
    ALL_TARGETS.extend([part] + line for line in lines)


def summary():
    """Every target of the run in one table, as measured."""
    if not ALL_TARGETS:
        return
    print("\n== Every target of this run (ratios of medians of settled runs) ==")
    print(f"load average at the end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    table(["part", "target", "measured", "required", "result"], ALL_TARGETS)
    missed = [line for line in ALL_TARGETS if line[4] != "met"]
    print(f"\n{len(ALL_TARGETS) - len(missed)} of {len(ALL_TARGETS)} targets met.")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", "7")),
                    help="timed runs per tool and input (default: $BENCH_RUNS or 7)")
    ap.add_argument("--out", type=Path, default=ROOT / "bench" / "out",
                    help="work directory for inputs and outputs (default: bench/out)")
    ap.add_argument("--iconmill", type=Path, default=ROOT / "build" / "iconmill")
    ap.add_argument("--zlib-inflate", type=Path, default=ROOT / "build" / "tests" / "zlib_inflate")
    ap.add_argument("--micro-bench", type=Path, default=ROOT / "build" / "tests" / "micro_bench")
    ap.add_argument("--only", choices=("raster", "svg", "formats", "memory", "batch"),
                    help="run one part: PNG and JPEG, SVG, the other formats, or (not run "
                    "otherwise) the peak memory of an 8000 x 6000 picture in each format, or "
                    "1,000 files by one process and by find | xargs -P")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")

    iconmill = args.iconmill.resolve() if os.access(args.iconmill, os.X_OK) else None
    zlib_inflate = args.zlib_inflate.resolve() if os.access(args.zlib_inflate, os.X_OK) else None
    work = args.out.resolve()
    print(f"machine: {os.cpu_count()} cores; load average: "
          f"{' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"timing: each cell is the median of {args.runs} settled runs, each timed run right "
          "after an untimed run of the same job; the jobs of one input take turns round by round "
          "(and one untimed run first gives the peak memory)")
    print(f"imagemagick: {tool_version([CONVERT, '-version'])}")
    print(f"pillow: {PIL.__version__}; rsvg: {tool_version([RSVG, '--version'])}")
    print(f"djpeg: {'found' if os.access(DJPEG, os.X_OK) else 'NOT FOUND'}; pngcheck: "
          f"{'found' if os.access(PNGCHECK, os.X_OK) else 'NOT FOUND'}")
    print(f"iconmill: {iconmill if iconmill else 'NOT FOUND at ' + str(args.iconmill) + ' (peers only)'}")
    print(f"zlib_inflate: {zlib_inflate or 'NOT FOUND at ' + str(args.zlib_inflate)}")
    print(f"work dir: {work}\n")
    if args.only in ("svg", "formats", "batch"):
        if args.only == "batch" and not iconmill:
            return 1
        part = {"svg": svg_bench, "formats": formats_bench, "batch": batch_bench}[args.only]
        code = part(work, iconmill, args.runs)
        summary()
        return code
    if args.only == "memory":
        return memory_bench(work, iconmill) if iconmill else 1

    inp = prepare_inputs(work)
    jobs = plan_jobs(inp, iconmill, zlib_inflate, work)
    results, floor, rss_by = time_jobs(jobs, args.runs, work)
    order = []
    for j in jobs:
        if j["key"][1] not in order:
            order.append(j["key"][1])

    print("== Speed, memory, size (whole process; time = median wall) ==")
    print(f"(maxRSS via {rss_by}; its floor, what /bin/true shows: {floor / 1024:.1f} MiB)")
    rows = []
    for name in order:
        base = results.get(("iconmill", name), {})
        for j in jobs:
            if j["key"][1] != name:
                continue
            tool = j["key"][0]
            r = results[(tool, name)]
            if "error" in r:
                rows.append([name, tool, "FAILED", "", "", r["error"][:60]])
                continue
            ratio = ""
            if tool != "iconmill" and "time" in base:
                ratio = f"{r['time'] / base['time']:.2f}x"
            size = f"{r['bytes']:,}" if r["bytes"] is not None else "-"
            rows.append([name, tool, f"{r['time'] * 1000:.1f}", f"{r['rss'] / 1024:.1f}", size, ratio])
    table(["input", "tool", "ms", "maxRSS MiB", "ico bytes", "other/iconmill"], rows)
    if not iconmill:
        print("\niconmill not built: peer figures only.")
        return rest(args, work, iconmill)

    def t(tool, name):
        return results.get((tool, name), {}).get("time")

    def rss(tool, name):
        return results.get((tool, name), {}).get("rss")

    print("\n== Targets (ratios of medians from this run) ==")
    lines = []
    for icon in inp.icons + inp.theme:
        n = icon.name
        for peer, need in ICON_TARGETS:
            mine, theirs = t("iconmill", n), t(peer, n)
            if mine and theirs:
                lines.append(check(f"{n}: {peer} time / iconmill time", f"{theirs / mine:.2f}x",
                                   theirs / mine >= need, f">= {need}x"))
    mine, theirs = t("iconmill", BATCH), t("pillow", BATCH)
    if mine and theirs:
        lines.append(check(f"{BATCH}: one Pillow process / iconmill", f"{theirs / mine:.2f}x",
                           theirs / mine >= 8, ">= 8x"))
    n = inp.large_png.name
    mine, theirs = t("iconmill", n), t("zlib-inflate", n)
    if mine and theirs:
        lines.append(check(f"{n}: iconmill / zlib's streaming inflate alone", f"{mine / theirs:.2f}x",
                           mine / theirs <= BIG_PNG_TARGET, f"<= {BIG_PNG_TARGET:.2f}x"))
    mine, theirs = t("iconmill", n), t("pngcheck", n)
    if mine and theirs:
        lines.append(check(f"{n}: pngcheck -q (inflate + CRCs) / iconmill", f"{theirs / mine:.2f}x",
                           theirs / mine >= 1.0, ">= 1.00x"))
    for j in (inp.jpeg, inp.jpeg_progressive):
        mine, theirs = t("iconmill", j.name), t("djpeg", j.name)
        if mine and theirs:
            lines.append(check(f"{j.name}: iconmill / djpeg full-size decode", f"{mine / theirs:.2f}x",
                               mine / theirs <= 1.1, "<= 1.10x"))
    for name in order:
        mine = rss("iconmill", name)
        peers = [rss(p, name) for p in ("imagemagick", "pillow") if rss(p, name)]
        if mine and peers:
            lean = min(peers)
            lines.append(check(f"{name}: iconmill maxRSS / leaner peer's", f"{mine / lean:.2f}",
                               mine <= lean / 2, "<= 0.50"))
    mine = rss("iconmill", inp.jpeg.name)
    if mine:
        lines.append(check(f"{inp.jpeg.name}: iconmill maxRSS", f"{mine / 1024:.1f} MiB",
                           mine < 32 * 1024, "< 32 MiB"))

    # DCT-scaled decoding against the icons of a full-size decode, made by the
    # same scaler from a lossless copy of Pillow's (libjpeg-turbo's) decode.
    for j in (inp.jpeg, inp.jpeg_progressive):
        full = j.with_name(j.stem + ".full-decode.png")
        with Image.open(j) as im:
            im.convert("RGB").save(full, compress_level=1)
        subprocess.run([str(iconmill), str(full)], check=True)
        subprocess.run([str(iconmill), str(j)], check=True)
        scores = ico_entries_psnr(Path(str(j) + ".ico"), Path(str(full) + ".ico"))
        worst = min(scores.values())
        detail = ", ".join(f"{s}: {fmt_db(v)}" for s, v in scores.items())
        lines.append(check(f"{j.name}: PSNR of DCT-scaled icons vs full decode (worst size)",
                           f"{fmt_db(worst)} dB", worst >= 40, ">= 40 dB"))
        print(f"{j.name}, PSNR per size vs the full-size decode's icons: {detail}")
    print()
    report_targets("PNG and JPEG", lines)
    stages_bench(work, iconmill, args, inp, results)

    print("\n== Quality: PSNR in dB, premultiplied RGBA, vs rsvg rendering at each size ==")
    tools = converters(iconmill)
    peers = [tl.name for tl in tools if tl.name != "iconmill"]
    for name, refs in inp.references.items():
        src = refs[SOURCE_SIZE]
        scores = {}
        for tl in tools:
            r = results[(tl.name, src.name)]
            scores[tl.name] = ({s: "no icon" for s in ICON_SIZES} if "error" in r
                               else ico_psnr(tl.out_for(src), refs))
        print(f"\n{src.name}")
        header = ["size"] + [tl.name for tl in tools] + ["iconmill best"]
        rows, all_best = [], True
        for s in ICON_SIZES:
            row = [s] + [fmt_db(scores[tl.name][s]) for tl in tools]
            mine = scores["iconmill"][s]
            best = isinstance(mine, float) and all(
                not isinstance(scores[p][s], float) or mine > scores[p][s] for p in peers)
            all_best &= best
            row.append("yes" if best else "NO")
            rows.append(row)
        table(header, rows)
        print(f"iconmill beats both peers at every size: {'YES' if all_best else 'NO'}")
    return rest(args, work, iconmill)


def rest(args, work, iconmill):
    """After PNG and JPEG: SVG and the other formats, unless only one part was asked for."""
    if args.only != "raster":
        svg_bench(work, iconmill, args.runs)
        formats_bench(work, iconmill, args.runs)
    summary()
    return 0


if __name__ == "__main__":
    sys.exit(main())
