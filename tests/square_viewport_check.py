#!/usr/bin/python3
"""The documents of the SVG test with their root made the square of each icon
size (as the Windows build hands them to libvips, which draws a document at
its own size), drawn by rsvg-convert at that size: each must equal the Linux
build's entry for the original document, but for a level here and there
where librsvg lays a clip path or a gradient out in the units of the icon's
size rather than of the document's own (Tango's weather-showers at 256 px).
A document whose fit is left to the renderer (no size at all) is not
rewritten.

Usage: square_viewport_check.py ICONMILL DUMP_SQUARE_VIEWPORT
"""

import io
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

ICONMILL, DUMP = sys.argv[1], sys.argv[2]
sys.argv = [sys.argv[0], ICONMILL]  # svg_readers takes the tool from its command line
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import svg_readers  # noqa: E402


def main():
    failures, rewritten, exact, left = [], 0, 0, 0
    with tempfile.TemporaryDirectory() as work:
        for c in svg_readers.cases():
            path = os.path.join(work, c["file"])
            with open(path, "wb") as f:
                f.write(c["data"])
            subprocess.run([ICONMILL, path], check=True)
            icon = Image.open(path + ".ico")
            for size in svg_readers.SIZES:
                ours = np.asarray(icon.ico.getimage((size, size)).convert("RGBA"))
                square = subprocess.run([DUMP, path, str(size)], capture_output=True)
                if square.returncode == 3:
                    left += 1
                    continue
                assert square.returncode == 0, square
                drawn = subprocess.run(["rsvg-convert", "-f", "png"], input=square.stdout,
                                       capture_output=True, check=True).stdout
                theirs = np.asarray(Image.open(io.BytesIO(drawn)).convert("RGBA"))
                rewritten += 1
                if theirs.shape != ours.shape:
                    failures.append(f"{c['file']} at {size}: drawn {theirs.shape[:2]}")
                elif (theirs == ours).all():
                    exact += 1
                elif np.abs(theirs.astype(int) - ours.astype(int)).max() > 1:
                    failures.append(f"{c['file']} at {size}: {svg_readers.differences(ours, theirs)}")
    for f in failures:
        print("DIFFERS", f)
    print(f"{rewritten} entries drawn from the squared document ({exact} exact, the others within "
          f"a level), {left} left to the renderer")
    return 1 if failures or rewritten == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
