#!/usr/bin/python3
"""How far iconmill's SVG entries are from rsvg-convert's drawings, over many documents.

Usage: svg_pixels.py [--iconmill PATH] [--jobs N] [--list] DIR_OR_FILE...

Every .svg under the folders given (symbolic links resolved, each file once)
is converted by iconmill in a scratch folder, and each of its six entries,
read by Pillow, is compared with what rsvg-convert draws at that size:
`rsvg-convert -w S -h S` for a document whose own size is square, else the
document fitted whole and centred into an S x S page (--page-width,
--page-height, --left, --top, -w and -h, fractions kept). A document with no
size of its own is fitted by the extent of what it draws, which rsvg-convert
has no option for: it is counted apart and not compared.

Prints, for each folder given, how many documents have all six entries equal
to rsvg-convert's pixel for pixel, and how many differ by at most 1, 2, ...
levels of straight RGBA; --list names each document that differs, with its
largest difference and the size where it is. It is not a test: it measures.
"""

import argparse
import collections
import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import numpy as np
from PIL import Image

SIZES = [256, 16, 32, 48, 64, 128]
HERE = pathlib.Path(__file__).resolve().parent
PER_INCH = {"px": 96, "in": 1, "mm": 25.4, "cm": 2.54, "pt": 72, "pc": 6}


def length_in_px(value):
    """An absolute width or height in CSS pixels, or None (a percentage, or absent)."""
    m = re.fullmatch(r"\s*([0-9.eE+-]+)\s*(px|mm|cm|in|pt|pc)?\s*", value or "")
    if not m:
        return None
    try:
        number = float(m.group(1))
    except ValueError:
        return None
    return number * 96 / PER_INCH[m.group(2) or "px"]


def box_of(path):
    """The width and height the document is fitted by, or None when it has no size."""
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError, ValueError):
        return None
    width, height = length_in_px(root.get("width")), length_in_px(root.get("height"))
    if width and height and width > 0 and height > 0:
        return width, height
    numbers = re.split(r"[\s,]+", (root.get("viewBox") or "").strip())
    if len(numbers) == 4:
        try:
            _, _, w, h = (float(n) for n in numbers)
        except ValueError:
            return None
        if w > 0 and h > 0:
            return w, h
    return None


def rsvg_drawing(svg, box, size, png):
    if box[0] == box[1]:
        args = ["-w", str(size), "-h", str(size)]
    else:
        aspect = box[0] / box[1]
        width, height = (size, size / aspect) if aspect >= 1 else (size * aspect, size)
        args = ["--page-width", str(size), "--page-height", str(size),
                "--left", repr((size - width) / 2), "--top", repr((size - height) / 2),
                "-w", repr(width), "-h", repr(height)]
    done = subprocess.run(["rsvg-convert", *args, "-o", png, svg], capture_output=True)
    if done.returncode != 0:
        return None
    with Image.open(png) as im:
        return np.asarray(im.convert("RGBA")).astype(np.int16)


def measure(iconmill, svg, scratch):
    """(verdict, largest difference, size where it is) for one document."""
    box = box_of(svg)
    if box is None:
        return "no size", 0, 0
    work = pathlib.Path(tempfile.mkdtemp(dir=scratch))
    try:
        copy = work / "doc.svg"
        shutil.copyfile(svg, copy)
        run = subprocess.run([iconmill, str(copy)], capture_output=True, text=True)
        if run.returncode != 0:
            return "iconmill failed: " + run.stderr.strip(), 0, 0
        worst, where = 0, 0
        with Image.open(str(copy) + ".ico") as ico:
            for size in SIZES:
                reference = rsvg_drawing(str(copy), box, size, str(work / f"{size}.png"))
                if reference is None:
                    return "rsvg-convert failed", 0, 0
                ours = np.asarray(ico.ico.getimage((size, size)).convert("RGBA")).astype(np.int16)
                if ours.shape != reference.shape:
                    return f"shape {ours.shape} against {reference.shape}", 0, 0
                d = int(np.abs(ours - reference).max())
                if d > worst:
                    worst, where = d, size
        return "compared", worst, where
    finally:
        shutil.rmtree(work, ignore_errors=True)


def documents(root):
    root = pathlib.Path(root)
    found = [root] if root.is_file() else sorted(root.rglob("*.svg"))
    return sorted({p.resolve() for p in found if p.resolve().is_file()})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--iconmill", default=str(HERE.parent / "build" / "iconmill"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--list", action="store_true", help="name each document that differs")
    parser.add_argument("roots", nargs="+")
    args = parser.parse_args()
    seen = set()
    with tempfile.TemporaryDirectory() as scratch, \
            concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for root in args.roots:
            svgs = [p for p in documents(root) if p not in seen]
            seen.update(svgs)
            results = list(pool.map(lambda p: measure(args.iconmill, str(p), scratch), svgs))
            counts = collections.Counter()
            for svg, (verdict, worst, size) in zip(svgs, results):
                if verdict == "compared":
                    counts["exact" if worst == 0 else f"at most {worst}"] += 1
                    if worst and args.list:
                        print(f"  {svg}: {worst} levels at {size} px")
                else:
                    counts[verdict if verdict == "no size" else "not compared"] += 1
                    if verdict != "no size" and args.list:
                        print(f"  {svg}: {verdict}")
            compared = sum(n for k, n in counts.items() if k == "exact" or k.startswith("at most"))
            diffs = sorted((int(k.split()[-1]), n) for k, n in counts.items()
                           if k.startswith("at most"))
            print(f"{root}: {len(svgs)} documents, {compared} compared: {counts['exact']} exact"
                  + "".join(f", {n} within {d}" for d, n in diffs)
                  + (f"; {counts['no size']} with no size of their own" if counts["no size"] else "")
                  + (f"; {counts['not compared']} not compared" if counts["not compared"] else ""),
                  flush=True)


if __name__ == "__main__":
    sys.exit(main())
