#!/usr/bin/env python3
"""Converts the same inputs with two builds of iconmill and checks that every
icon is the same, byte for byte.

  compare_builds.py REFERENCE OTHER WORK_DIR [--launcher PROGRAM] [--seeds MAKE_SEEDS]
                    [--inputs DIR] [--skip SUFFIX,...]

REFERENCE and OTHER are iconmill executables; OTHER is started through
PROGRAM when given (qemu-aarch64-static for an arm64 build). The inputs are
the fuzz seeds (small files of every format and variant, when MAKE_SEEDS is
given), larger pictures made here with fixed random seeds, and a few real SVG
icons of the Tango theme, and the files of DIR (broken ones too, which both
builds must refuse with the same message). Inputs whose names end in one of
the SUFFIXES are left out: the formats that OTHER reads with another decoder
than REFERENCE, or not at all; so are those whose names match --skip-names. Inputs and both builds' icons stay in WORK_DIR for a
look afterwards. Where icons differ, each entry is decoded and its pixels
compared. Exits 1 on any difference, except in SVG documents that draw text:
their glyphs are rasterised by the system's FreeType and cairo, whose builds
for the two processors may round a few edge pixels apart, so a difference
there is reported and not counted; and in lossy JPEG XL files, which libjxl
decodes in floats with SIMD code of each processor's own (a unit apart in a
few samples of 100,000), reported alike.
"""

import argparse
import io
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

from PIL import Image, ImageDraw, ImageFilter, IcoImagePlugin


# ---- PNG files of any colour type, depth and interlace ----------------------
# Pillow writes only some of PNG's layouts (no 16-bit RGB or RGBA, no Adam7),
# so the PNG inputs are written here from raw samples.

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def pack_row(samples, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    per_byte = 8 // depth
    out = bytearray()
    for i in range(0, len(samples), per_byte):
        byte = 0
        group = samples[i : i + per_byte]
        for j, s in enumerate(group):
            byte |= s << (8 - depth * (j + 1))
        out.append(byte)
    return bytes(out)


def png_bytes(width, height, colour_type, depth, samples, interlaced=False, palette=None, trns=None):
    """samples: one list of samples per row, CHANNELS[colour_type] per pixel."""
    ch = CHANNELS[colour_type]
    raw = bytearray()
    passes = ADAM7 if interlaced else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        for y in range(y0, height, dy):
            row = samples[y]
            picked = [row[x * ch + c] for x in range(x0, width, dx) for c in range(ch)]
            if picked:
                raw += b"\0" + pack_row(picked, depth)
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, int(interlaced)))
    if palette is not None:
        out += chunk(b"PLTE", bytes(v for rgb in palette for v in rgb))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    out += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    return out + chunk(b"IEND", b"")


def noisy_samples(rng, width, height, colour_type, depth):
    """A smooth gradient with noise on it: every sample value is used, and
    neighbouring pixels are alike, as in a photograph."""
    top = (1 << depth) - 1
    ch = CHANNELS[colour_type]
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            for c in range(ch):
                base = (x * (c + 1) + y * (3 - c % 3)) / (width + height) / 2
                v = base + rng.uniform(-0.08, 0.08)
                row.append(min(top, max(0, round(v * top))) if colour_type != 3 else rng.randrange(top + 1))
        rows.append(row)
    return rows


def png_inputs(rng):
    files = {}
    layouts = [(0, d) for d in (1, 2, 4, 8, 16)] + [(2, 8), (2, 16)] + [(3, d) for d in (1, 2, 4, 8)]
    layouts += [(4, 8), (4, 16), (6, 8), (6, 16)]
    for colour_type, depth in layouts:
        for interlaced in (False, True):
            w, h = (203, 131) if not interlaced else (131, 203)
            samples = noisy_samples(rng, w, h, colour_type, depth)
            palette = None
            if colour_type == 3:
                palette = [tuple(rng.randrange(256) for _ in range(3)) for _ in range(1 << depth)]
            name = f"big-type{colour_type}-depth{depth}{'-adam7' if interlaced else ''}.png"
            files[name] = png_bytes(w, h, colour_type, depth, samples, interlaced, palette)
    # Transparency by palette entry and by key colour.
    palette = [tuple(rng.randrange(256) for _ in range(3)) for _ in range(256)]
    alpha = bytes(rng.randrange(256) if i % 5 else 0 for i in range(200))
    files["big-palette-trns.png"] = png_bytes(
        257, 190, 3, 8, noisy_samples(rng, 257, 190, 3, 8), palette=palette, trns=alpha
    )
    grey = noisy_samples(rng, 180, 240, 0, 16)
    files["big-grey16-key.png"] = png_bytes(180, 240, 0, 16, grey, trns=struct.pack(">H", grey[5][5]))
    rgb = noisy_samples(rng, 240, 180, 2, 8)
    files["big-rgb8-key.png"] = png_bytes(240, 180, 2, 8, rgb, trns=struct.pack(">HHH", *rgb[7][21:24]))
    # 16-bit with alpha, large enough for every icon size to be a reduction.
    files["rgba16-600-adam7.png"] = png_bytes(
        600, 600, 6, 16, noisy_samples(rng, 600, 600, 6, 16), interlaced=True
    )
    # Tiny pictures, enlarged to every size.
    files["tiny-5x3.png"] = png_bytes(5, 3, 6, 8, noisy_samples(rng, 5, 3, 6, 8))
    files["tiny-1x1.png"] = png_bytes(1, 1, 2, 8, [[200, 30, 90]])
    files["tiny-2x7-grey-alpha.png"] = png_bytes(2, 7, 4, 8, noisy_samples(rng, 2, 7, 4, 8))
    return files


# ---- Pictures made with Pillow ----------------------------------------------


def photo(rng, size, mode="RGB"):
    """Photo-like: blurred noise over gradients, with a few sharp edges."""
    w, h = size
    noise = Image.frombytes("RGB", (w, h), rng.randbytes(w * h * 3))
    soft = noise.filter(ImageFilter.GaussianBlur(max(w, h) / 60))
    soft = Image.eval(soft, lambda v: max(0, min(255, (v - 128) * 8 + 128)))
    gradient = Image.linear_gradient("L").resize((w, h)).convert("RGB")
    picture = Image.blend(soft, gradient, 0.4)
    draw = ImageDraw.Draw(picture)
    for _ in range(12):
        x, y = rng.randrange(w), rng.randrange(h)
        r = rng.randrange(max(w, h) // 20, max(w, h) // 5)
        draw.ellipse((x - r, y - r, x + r, y + r), fill=tuple(rng.randrange(256) for _ in range(3)))
    fine = Image.frombytes("RGB", (w, h), rng.randbytes(w * h * 3))
    picture = Image.blend(picture.filter(ImageFilter.GaussianBlur(1.5)), fine, 0.12)
    if mode == "RGBA":
        a = Image.radial_gradient("L").resize((w, h))
        picture.putalpha(Image.eval(a, lambda v: max(0, min(255, 300 - v * 2))))
    return picture.convert(mode) if mode != "RGBA" else picture


def artwork(rng, side):
    """Flat artwork: a few shapes of solid colour, antialiased only by
    drawing at four times the size, on a transparent ground."""
    big = Image.new("RGBA", (side * 4, side * 4), (0, 0, 0, 0))
    draw = ImageDraw.Draw(big)
    s = side * 4
    draw.rounded_rectangle((s // 10, s // 10, s * 9 // 10, s * 9 // 10), radius=s // 6, fill=(36, 99, 235, 255))
    draw.ellipse((s // 4, s // 4, s * 3 // 4, s * 3 // 4), fill=(255, 255, 255, 255))
    draw.polygon([(s // 2, s // 3), (s * 2 // 3, s * 2 // 3), (s // 3, s * 2 // 3)], fill=(250, 204, 21, 255))
    draw.rectangle((s // 10, s * 8 // 10, s * 9 // 10, s * 9 // 10), fill=(0, 0, 0, 96))
    for _ in range(6):
        x, y = rng.randrange(s), rng.randrange(s)
        draw.line((x, 0, s - x, s), fill=(220, 38, 38, 200), width=s // 80)
    return big.resize((side, side), Image.LANCZOS)


def saved(picture, fmt, **options):
    out = io.BytesIO()
    picture.save(out, fmt, **options)
    return out.getvalue()


def pillow_inputs(rng):
    files = {}
    files["art-1024-alpha.png"] = saved(artwork(rng, 1024), "PNG")
    files["photo-1024.png"] = saved(photo(rng, (1024, 1024)), "PNG")
    files["photo-1000x300-alpha.png"] = saved(photo(rng, (1000, 300), "RGBA"), "PNG")
    files["photo-90x700.png"] = saved(photo(rng, (90, 700)), "PNG")
    # JPEG: the layouts libjpeg-turbo decodes by different paths.
    files["jpeg-baseline-420.jpg"] = saved(photo(rng, (800, 600)), "JPEG", quality=90)
    files["jpeg-baseline-444.jpg"] = saved(photo(rng, (640, 480)), "JPEG", quality=95, subsampling=0)
    files["jpeg-baseline-422.jpg"] = saved(photo(rng, (333, 517)), "JPEG", quality=80, subsampling=1)
    files["jpeg-progressive.jpg"] = saved(photo(rng, (700, 525)), "JPEG", quality=85, progressive=True)
    files["jpeg-grey.jpg"] = saved(photo(rng, (500, 500), "L"), "JPEG", quality=90)
    files["jpeg-cmyk.jpg"] = saved(photo(rng, (400, 300), "CMYK"), "JPEG", quality=90)
    files["jpeg-3000x2000.jpg"] = saved(photo(rng, (3000, 2000)), "JPEG", quality=88)
    files["jpeg-2400x2400-progressive.jpg"] = saved(
        photo(rng, (2400, 2400)), "JPEG", quality=80, progressive=True
    )
    files["jpeg-tiny-7x5.jpg"] = saved(photo(rng, (7, 5)), "JPEG", quality=90)
    # GIF: a palette picture with a transparent index, and an interlaced one.
    gif = photo(rng, (320, 200)).quantize(255)
    mask = Image.new("L", gif.size, 0)
    ImageDraw.Draw(mask).ellipse((40, 20, 280, 180), fill=255)
    gif.paste(255, mask=Image.eval(mask, lambda v: 255 - v))
    files["gif-transparent.gif"] = saved(gif, "GIF", transparency=255)
    files["gif-interlaced-300x301.gif"] = saved(photo(rng, (300, 301)).quantize(64), "GIF", interlace=True)
    # WebP: lossless, lossy, lossy with alpha.
    files["webp-lossless-512x384.webp"] = saved(photo(rng, (512, 384), "RGBA"), "WEBP", lossless=True)
    files["webp-lossy-640x480.webp"] = saved(photo(rng, (640, 480)), "WEBP", quality=80)
    files["webp-lossy-alpha-512.webp"] = saved(photo(rng, (512, 512), "RGBA"), "WEBP", quality=75)
    files["webp-art-1024-alpha.webp"] = saved(artwork(rng, 1024), "WEBP", quality=90)
    # TIFF written by libtiff's own tiffcp, JBIG among them, which both builds
    # refuse by name.
    if shutil.which("tiffcp"):
        plain = io.BytesIO()
        photo(rng, (64, 48)).convert("1").save(plain, "TIFF")
        for compression in ("jbig", "g4", "zstd", "lzma"):
            files[f"tiffcp-bilevel-{compression}.tif"] = tiffcp(plain.getvalue(), compression)
    return files


def tiffcp(tiff, compression):
    """`tiff` rewritten by tiffcp with `compression`."""
    with tempfile.TemporaryDirectory() as d:
        Path(d, "in.tif").write_bytes(tiff)
        subprocess.run(["tiffcp", "-c", compression, f"{d}/in.tif", f"{d}/out.tif"], check=True)
        return Path(d, "out.tif").read_bytes()


# ---- Running both builds and comparing --------------------------------------


# The refusal of a file in no format a build reads lists the formats it
# reads, which are not the same on every system.
FORMATS_READ = re.compile(r"(not an image in a supported format: ).* are read.*")


def convert(command, folder, names):
    """Runs one build over all the inputs in one process; returns its exit
    status and its error lines by input."""
    run = subprocess.run(command + names, cwd=folder, capture_output=True, text=True, errors="replace")
    lines = [FORMATS_READ.sub(r"\1(the formats this build reads)", line) for line in run.stderr.splitlines()]
    return run.returncode, sorted(lines)


def entries(icon):
    """(width, height, offset, bytes) of each entry, in directory order."""
    count = struct.unpack_from("<H", icon, 4)[0]
    out = []
    for i in range(count):
        w, h, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", icon, 6 + 16 * i)
        out.append((w or 256, h or 256, offset, icon[offset : offset + size]))
    return out


def pixels(icon, offset):
    """The entry at `offset` decoded by Pillow, as RGBA bytes. Pillow keeps
    its entries sorted by size, so they are found by where they start."""
    reader = IcoImagePlugin.IcoFile(io.BytesIO(icon))
    index = next(i for i, e in enumerate(reader.entry) if e["offset"] == offset)
    return reader.frame(index).convert("RGBA").tobytes()


def describe_difference(a, b):
    """What differs between two icons, entry by entry, in decoded pixels."""
    ea, eb = entries(a), entries(b)
    if [e[:2] for e in ea] != [e[:2] for e in eb]:
        return [f"entry sizes differ: {[e[:2] for e in ea]} vs {[e[:2] for e in eb]}"]
    lines = []
    for (w, h, oa, da), (_, _, ob, db) in zip(ea, eb):
        if da == db:
            continue
        pa, pb = pixels(a, oa), pixels(b, ob)
        if pa == pb:
            lines.append(f"{w}x{h}: {len(da)} vs {len(db)} bytes, the same pixels")
            continue
        changed = sum(pa[k : k + 4] != pb[k : k + 4] for k in range(0, len(pa), 4))
        worst = max(abs(x - y) for x, y in zip(pa, pb))
        lines.append(f"{w}x{h}: {changed} of {w * h} pixels differ, by at most {worst} levels")
    return lines


TANGO = "/usr/share/icons/Tango/scalable"
TANGO_ICONS = [f"{TANGO}/{name}.svg" for name in (
    "apps/internet-web-browser", "apps/utilities-terminal", "status/software-update-urgent",
    "places/user-home", "mimetypes/x-office-spreadsheet")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("reference")
    parser.add_argument("other")
    parser.add_argument("work")
    parser.add_argument("--launcher")
    parser.add_argument("--seeds")
    parser.add_argument("--inputs")
    parser.add_argument("--skip", default="")
    # Inputs of a format that OTHER reads alike but whose entries of another
    # format it does not (an ICNS with JPEG 2000 entries on Windows), by name.
    parser.add_argument("--skip-names", default="")
    args = parser.parse_args()

    work = Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    inputs = work / "inputs"
    inputs.mkdir(parents=True)
    if args.seeds:
        subprocess.run([args.seeds, str(inputs)], check=True)
    rng = random.Random(20240601)
    for name, data in {**png_inputs(rng), **pillow_inputs(rng)}.items():
        (inputs / name).write_bytes(data)
    for icon in TANGO_ICONS:
        shutil.copy(icon, inputs / ("tango-" + Path(icon).name))
    if args.inputs:
        for path in sorted(Path(args.inputs).iterdir()):
            if path.is_file() and not path.name.endswith((".py", ".tsv")):
                shutil.copy(path, inputs / ("given-" + path.name))
    skipped = tuple(s for s in args.skip.split(",") if s)
    for path in list(inputs.iterdir()):
        if (skipped and path.name.endswith(skipped)) or (
                args.skip_names and re.search(args.skip_names, path.name)):
            path.unlink()
    names = sorted(p.name for p in inputs.iterdir())
    with_text = {n for n in names if n.endswith((".svg", ".svgz")) and
                 b"<text" in (inputs / n).read_bytes()}
    lossy_jxl = {n for n in names if n.startswith("jxl-lossy")}

    builds = {
        "reference": [str(Path(args.reference).resolve())],
        "other": ([args.launcher] if args.launcher else []) + [str(Path(args.other).resolve())],
    }
    results = {}
    for build, command in builds.items():
        shutil.copytree(inputs, work / build)
        results[build] = convert(command, work / build, names)
    failures = []
    if results["reference"] != results["other"]:
        failures.append(f"exit status and errors differ:\n  {results['reference']}\n  {results['other']}")
    identical = 0
    for name in names:
        a, b = (work / build / (name + ".ico") for build in builds)
        if not a.exists() and not b.exists():
            continue  # refused by both, with the same message (compared above)
        if not a.exists() or not b.exists():
            failures.append(f"{name}: only one build wrote an icon")
        elif a.read_bytes() == b.read_bytes():
            identical += 1
        else:
            detail = describe_difference(a.read_bytes(), b.read_bytes())
            if name in with_text:
                print(f"text drawn apart, not counted: {name}\n    " + "\n    ".join(detail))
            elif name in lossy_jxl:
                print(f"lossy JPEG XL apart, not counted: {name}\n    " + "\n    ".join(detail))
            else:
                failures.append(f"{name}: icons differ\n    " + "\n    ".join(detail))
    icons = sum((work / "reference" / (n + ".ico")).exists() for n in names)
    for f in failures:
        print(f"DIFFERENT {f}")
    refused = len(names) - icons
    print(f"{len(names)} inputs ({refused} refused by both), {identical} identical icons of {icons}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
