#!/usr/bin/python3
"""The icons that the Windows build makes with libvips-42.dll (SVG, and AVIF
where Windows has no codec), against the Linux build's.

Usage: vips_builds.py LINUX_ICONMILL WINDOWS_ICONMILL WORK_DIR [--launcher wine]
                      [--themes DIR...] [--limit N] [--min-psnr DB] [--avif-levels N]

The Windows build draws SVG with librsvg inside libvips (a later librsvg
than Debian's), the Linux build with Debian's librsvg: the same drawing
rule, not the same rasteriser, so their icons are compared entry by entry
in PSNR on premultiplied RGBA rather than byte for byte. The documents are
those of the SVG test (tests/svg_readers.py: each way of giving a size, or
none, SVGZ, Illustrator's entities, Tango icons) and, with --themes, up to
--limit SVG icons of each theme folder given. Every entry of every icon
must come within --min-psnr (default 60 dB) of the Linux build's; a
document that either build refuses must be refused by both. Text is left
out of the themes: its glyphs come from each system's own fonts.

AVIF: pictures written by avifenc (4:4:4 with alpha, 10 bits, and a 4:2:0
photograph) are read by libavif on Linux and by libheif on Windows; every
sample of every entry must be within --avif-levels (default 3) of Linux's.

Prints a line per document below the bound, and a table of the smallest
PSNR (and for AVIF the largest difference) by set and by size.
"""

import argparse
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
from PIL import IcoImagePlugin, Image

HERE = Path(__file__).resolve().parent


def fixture_documents(linux):
    """name -> bytes: the SVG test's documents."""
    sys.argv = [sys.argv[0], linux]  # svg_readers reads its tool from the command line
    sys.path.insert(0, str(HERE.parent))
    import svg_readers  # noqa: E402
    return {c["file"]: c["data"] for c in svg_readers.cases()}


def theme_documents(folders, limit):
    """name -> bytes: up to `limit` SVG icons of each folder, without text."""
    found = {}
    for folder in folders:
        taken = 0
        for path in sorted(Path(folder).rglob("*.svg")):
            if taken == limit:
                break
            if not path.is_file():
                continue
            data = path.read_bytes()
            if b"<text" in data:
                continue
            found[f"{taken:04d}-{path.name}"] = data
            taken += 1
    return found


def avif_pictures(folder):
    """name -> bytes: AVIF files of a drawing with alpha and of a photograph."""
    y, x = np.mgrid[0:240, 0:320]
    rng = np.random.default_rng(20261217)
    photo = np.stack([128 + 100 * np.sin(x / 37 + y / 53), 128 + 90 * np.cos(x / 29 - y / 41),
                      128 + 80 * np.sin((x + y) / 61)], -1) + rng.normal(0, 6, (240, 320, 3))
    alpha = np.clip(255 - np.hypot(x - 160, y - 120) * 1.6, 0, 255)[..., None]
    pictures = {"photo": np.clip(photo, 0, 255), "drawing": np.concatenate(
        [np.clip(photo[..., ::-1], 0, 255), alpha], -1)}
    made = {}
    for name, options in [("drawing-444.avif", ["-y", "444"]),
                          ("drawing-10bit.avif", ["-y", "444", "-d", "10"]),
                          ("photo-420.avif", ["-y", "420", "--min", "20", "--max", "30"])]:
        png = folder / (name + ".png")
        Image.fromarray(pictures[name.split("-")[0]].astype(np.uint8)).save(png)
        subprocess.run(["avifenc", *options, str(png), str(folder / name)], check=True,
                       capture_output=True)
        made[name] = (folder / name).read_bytes()
    return made


def convert(command, folder, names):
    """Converts in batches; returns the error lines by input name."""
    errors = {}
    for start in range(0, len(names), 200):
        batch = names[start:start + 200]
        run = subprocess.run(command + batch, cwd=folder, capture_output=True, text=True,
                             errors="replace")
        for line in run.stderr.splitlines():
            for name in batch:
                if line.startswith(f"iconmill: {name}: "):
                    errors[name] = line[len(f"iconmill: {name}: "):]
    return errors


def entries(path):
    """size -> premultiplied RGBA (float64) of each entry."""
    reader = IcoImagePlugin.IcoFile(open(path, "rb"))
    out = {}
    for i, entry in enumerate(reader.entry):
        rgba = np.asarray(reader.frame(i).convert("RGBA")).astype(np.float64)
        rgba[..., :3] *= rgba[..., 3:] / 255.0
        out[entry["width"] or 256] = rgba
    return out


def psnr(a, b):
    mse = np.mean((a - b) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("linux")
    parser.add_argument("windows")
    parser.add_argument("work")
    parser.add_argument("--launcher")
    parser.add_argument("--themes", nargs="*", default=[])
    parser.add_argument("--limit", type=int, default=100)
    parser.add_argument("--min-psnr", type=float, default=60)
    parser.add_argument("--avif-levels", type=int, default=3)
    parser.add_argument("--target", type=float, default=60,
                        help="counted, not enforced: how many entries reach this PSNR")
    args = parser.parse_args()

    work = Path(args.work)
    (work / "made").mkdir(parents=True, exist_ok=True)
    documents = {"fixtures": fixture_documents(args.linux), "avif": avif_pictures(work / "made")}
    for folder in args.themes:
        documents[Path(folder).parent.name] = theme_documents([folder], args.limit)
    failures = []
    lowest = {}  # (set, size) -> (psnr, name)
    reached = {}  # set -> [entries at the target or above, entries]
    for group, docs in documents.items():
        names = sorted(docs)
        builds = {"linux": [str(Path(args.linux).resolve())],
                  "windows": ([args.launcher] if args.launcher else []) +
                             [str(Path(args.windows).resolve())]}
        errors = {}
        for build, command in builds.items():
            folder = work / group / build
            folder.mkdir(parents=True, exist_ok=True)
            for name in names:
                (folder / name).write_bytes(docs[name])
                (folder / (name + ".ico")).unlink(missing_ok=True)
            errors[build] = convert(command, folder, names)
        for name in names:
            refused = {b: errors[b].get(name) for b in builds}
            if refused["linux"] or refused["windows"]:
                if not (refused["linux"] and refused["windows"]):
                    failures.append(f"{group}/{name}: refused by one build only: {refused}")
                continue
            ours = {b: entries(work / group / b / (name + ".ico")) for b in builds}
            if sorted(ours["linux"]) != sorted(ours["windows"]):
                failures.append(f"{group}/{name}: other sizes")
                continue
            for size, linux_entry in ours["linux"].items():
                if group == "avif":
                    value = float(np.abs(linux_entry - ours["windows"][size]).max())
                    if (group, size) not in lowest or value > lowest[(group, size)][0]:
                        lowest[(group, size)] = (value, name)
                    if value > args.avif_levels:
                        failures.append(f"{group}/{name}: {size} px {value:.0f} levels apart")
                    continue
                value = psnr(linux_entry, ours["windows"][size])
                counts = reached.setdefault(group, [0, 0])
                counts[0] += value >= args.target
                counts[1] += 1
                if (group, size) not in lowest or value < lowest[(group, size)][0]:
                    lowest[(group, size)] = (value, name)
                if value < args.min_psnr:
                    failures.append(f"{group}/{name}: {size} px at {value:.1f} dB")
    for f in failures:
        print("BELOW", f)
    print(f"{'set':<12} {'documents':>9}  " + "  ".join(f"{s:>7}" for s in (16, 32, 48, 64, 128, 256)))
    for group, docs in documents.items():
        row = [lowest.get((group, s), (math.nan, ""))[0] for s in (16, 32, 48, 64, 128, 256)]
        at, of = reached.get(group, [0, 0])
        print(f"{group:<12} {len(docs):>9}  " + "  ".join(f"{v:7.1f}" for v in row) +
              (f"   {at} of {of} entries at {args.target:g} dB or more" if of else ""))
    print("(the smallest PSNR of each size, in dB, premultiplied RGBA; for avif the largest "
          "difference of a sample, in levels, premultiplied)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
