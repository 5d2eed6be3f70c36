#!/usr/bin/python3
"""One small SVG icon: iconmill's whole run against one rsvg-convert export.

Usage: svg_startup.py [--iconmill PATH ...] [--runs N] SVG

Times `iconmill SVG` (each binary given) and `rsvg-convert -w 256 -h 256 -o
x.png SVG`, taking turns, each timed run preceded by an untimed one of the
same command (on these VMs memory a process frees goes back to the host, and
the next process to touch it pays for that). Prints the medians in ms and
each binary's ratio to rsvg-convert. For an icon as small as a theme's, most
of both is starting: loading librsvg and its libraries.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent


def timed(command, cwd):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--iconmill", action="append")
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("svg")
    args = parser.parse_args()
    binaries = args.iconmill or [str(HERE.parent / "build" / "iconmill")]
    with tempfile.TemporaryDirectory() as work:
        shutil.copyfile(args.svg, os.path.join(work, "icon.svg"))
        commands = {b: [os.path.abspath(b), "icon.svg"] for b in binaries}
        commands["rsvg-convert"] = ["rsvg-convert", "-w", "256", "-h", "256", "-o", "x.png",
                                    "icon.svg"]
        times = {name: [] for name in commands}
        for _ in range(args.runs):
            for name, command in commands.items():
                timed(command, work)
                times[name].append(timed(command, work))
    reference = statistics.median(times["rsvg-convert"])
    for name, values in times.items():
        median = statistics.median(values)
        print(f"{name}: {median * 1000:.1f} ms, {median / reference:.2f} times rsvg-convert")


if __name__ == "__main__":
    main()
