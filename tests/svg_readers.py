#!/usr/bin/python3
"""SVG icons written by iconmill, against librsvg's own rendering at each size.

Usage: svg_readers.py ICONMILL

The test writes small SVG documents (and an SVGZ, and one that declares its
namespaces through entities, as Illustrator does), takes a few real icons of
the Tango theme, and converts each with iconmill. Pillow then reads every
entry of every icon, icoutils' icotool lists the directory, and each entry is
compared with what rsvg-convert (librsvg2-bin) draws at that size, and must
equal it pixel for pixel:

- for a document whose own size is square, `rsvg-convert -w S -h S`;
- for any other, rsvg-convert's drawing fitted whole into an S x S page and
  centred (the same placement, given to it as fractional lengths);
- a document with no size at all is fitted by the extent of what it draws:
  its reference is the same drawing given an explicit viewBox around that
  extent, which the test knows from the shapes it wrote.

The PSNR printed, on premultiplied RGBA, says how far off an entry that
differs is.
"""

import gzip
import math
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import numpy as np
from PIL import Image

ICONMILL = sys.argv[1]
# Our own copy of the sizes, in directory order: this is an independent check.
SIZES = [256, 16, 32, 48, 64, 128]
TANGO = "/usr/share/icons/Tango/scalable"


def svg(attributes, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" {attributes}>\n'
            f'{body}\n</svg>\n')


# A drawing of a 64-unit square, solid colours, something near every edge.
SOLID = """<rect x="0" y="0" width="64" height="64" fill="#e0e0ff"/>
<circle cx="22" cy="26" r="17" fill="#c0392b"/>
<rect x="34" y="30" width="27" height="31" fill="#1e8449"/>
<path d="M4 60 L30 40 L12 36 Z" fill="#2e4053"/>"""

# Colour drawn with partial transparency of every kind: stops, fills and a
# group's opacity, over a transparent ground.
TRANSLUCENT = """<defs>
  <linearGradient id="lin" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#ff0000" stop-opacity="0.2"/>
    <stop offset="0.6" stop-color="#ffcc00" stop-opacity="0.9"/>
    <stop offset="1" stop-color="#0000ff"/>
  </linearGradient>
  <radialGradient id="rad" cx="0.4" cy="0.4" r="0.6">
    <stop offset="0" stop-color="#ffffff"/>
    <stop offset="1" stop-color="#008080" stop-opacity="0"/>
  </radialGradient>
</defs>
<circle cx="32" cy="32" r="29" fill="url(#lin)"/>
<rect x="6" y="30" width="40" height="28" fill="url(#rad)"/>
<rect x="20" y="4" width="38" height="22" fill="#6c3483" fill-opacity="0.35"/>
<g opacity="0.55">
  <circle cx="46" cy="46" r="14" fill="#000000"/>
  <rect x="38" y="38" width="20" height="6" fill="#ff00ff"/>
</g>"""

# Lines far thinner than a pixel at 16 px (0.3 units of 64: 0.075 px).
HAIRLINES = """<g fill="none" stroke="#102030">
  <path d="M2 2 L62 62 M2 62 L62 2" stroke-width="0.3"/>
  <circle cx="32" cy="32" r="20" stroke-width="0.3"/>
  <path d="M8 32 L56 32" stroke-width="0.6" stroke-opacity="0.5"/>
</g>"""

# Faint colour: a fill of 35 % opacity, whose edges at 256 px (16 times the
# document's own size) are pixels of alpha 1-3, where the colour of a pixel
# drawn by blending onto transparency differs by a level from one drawn
# onto a clear surface.
FAINT = """<path d="M7 0C6 0 6 1 6 1v1H5s-.7 0-1.45.35C2.8 2.7 2 3.7 2 5v8s0 .7.35 1.45C2.7 15.2 3.7 16 5
16h6s.7 0 1.45-.35C13.2 15.3 14 14.3 14 13V5c0-1.3-.8-2.3-1.55-2.65C11.7 2 11 2 11 2h-1V1c0-1-1-1-1-1Z"
fill="#2e3434" fill-opacity=".35"/>"""

# A wide drawing in a 90 x 30 box, S/3 high: a fraction of a pixel at most sizes.
WIDE = """<rect x="0" y="0" width="90" height="30" rx="6" fill="#2874a6"/>
<circle cx="15" cy="15" r="11" fill="#f4d03f"/>
<rect x="34" y="6" width="50" height="18" fill="#ffffff" fill-opacity="0.6"/>"""

# A tall one, 50 x 70.
TALL = """<rect x="0" y="0" width="50" height="70" fill="#7d3c98"/>
<circle cx="25" cy="20" r="16" fill="#f5b041"/>
<path d="M5 65 L25 35 L45 65 Z" fill="#17202a" fill-opacity="0.8"/>"""

# Drawn in coordinates that do not start at 0: the viewBox is 10 -5 40 23.
OFFSET_ORIGIN = """<rect x="10" y="-5" width="40" height="23" fill="#d5f5e3"/>
<circle cx="20" cy="5" r="9" fill="#cb4335"/>
<rect x="32" y="0" width="16" height="18" fill="#1f618d"/>"""

# Width and height without a viewBox: user units are pixels, 42 x 25.
SIZE_ONLY = """<rect x="0" y="0" width="42" height="25" fill="#fdebd0"/>
<circle cx="12" cy="12" r="9" fill="#884ea0"/>
<path d="M24 3 L38 22 L24 22 Z" fill="#117a65"/>"""

# 20 mm by 72 pt (= 1 in = 25.4 mm), drawn in a viewBox of millimetres.
PHYSICAL = """<rect x="0" y="0" width="20" height="25.4" fill="#aed6f1"/>
<circle cx="10" cy="9" r="7" fill="#c0392b"/>
<rect x="3" y="17" width="14" height="6" fill="#212f3c" fill-opacity="0.7"/>"""

# Lengths in physical units inside the drawing, as Inkscape writes stroke
# widths: CSS makes an inch 96 user units whatever the document's own size.
PHYSICAL_LENGTHS = """<rect x="4" y="4" width="10mm" height="0.25in" fill="#2e86c1"/>
<circle cx="42" cy="40" r="15" fill="none" stroke="#922b21" stroke-width="3pt"/>
<path d="M4 60 L60 46" stroke="#000000" stroke-width="1pt"/>"""

# Shapes away from the origin in a document with no size of its own. Fills
# only, with straight edges on the outside, so that the extent of what it draws
# is exactly this box: x 120..200, y 40..87 (inside the 300 x 150 viewport).
INK_BOX = (120, 40, 80, 47)
UNSIZED = """<rect x="120" y="55" width="45" height="32" fill="#1abc9c"/>
<path d="M150 40 L200 40 L200 75 Z" fill="#e74c3c" fill-opacity="0.8"/>
<circle cx="160" cy="62" r="12" fill="#34495e"/>"""


# As Illustrator writes it: the namespaces declared as entities of the
# internal subset, and the root's xmlns and xmlns:xlink their references.
ILLUSTRATOR = """<?xml version="1.0" encoding="utf-8"?>
<!-- Generator: Adobe Illustrator 12.0.1, SVG Export Plug-In -->
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd" [
	<!ENTITY ns_svg "http://www.w3.org/2000/svg">
	<!ENTITY ns_xlink "http://www.w3.org/1999/xlink">
]>
<svg version="1.1" id="Icon" xmlns="&ns_svg;" xmlns:xlink="&ns_xlink;" width="64" height="64"
	 viewBox="0 0 64 64" xml:space="preserve">
<circle id="dot" cx="16" cy="16" r="12" fill="#c0392b"/>
<use xlink:href="#dot" x="30" y="30"/>
<path fill="none" stroke="#1e8449" stroke-width="3.5" stroke-linecap="round" d="M6 58 L58 6"/>
</svg>
"""


def length_in_px(value):
    """A width or height attribute in CSS pixels at 96 per inch."""
    m = re.fullmatch(r"\s*([0-9.]+)\s*(px|mm|cm|in|pt|pc)?\s*", value)
    number, unit = float(m.group(1)), m.group(2) or "px"
    per_inch = {"px": 96, "in": 1, "mm": 25.4, "cm": 2.54, "pt": 72, "pc": 6}[unit]
    return number * 96 / per_inch


def tango(name):
    """A Tango icon: its text and the size its root element gives."""
    with open(os.path.join(TANGO, name), encoding="utf-8") as f:
        text = f.read()
    root = ET.fromstring(text.encode("utf-8"))
    return text, (length_in_px(root.get("width")), length_in_px(root.get("height")))


def case(file, text, box, data=None):
    """file: the input's name; text: the document the reference is drawn from;
    box: the width and height it is fitted by (only their ratio matters);
    data: the input's bytes when they are not the text itself."""
    return {"file": file, "text": text, "box": box,
            "data": data if data is not None else text.encode("utf-8")}


def cases():
    square = 'width="64" height="64" viewBox="0 0 64 64"'
    translucent = svg(square, TRANSLUCENT)
    unsized_reference = svg('viewBox="%d %d %d %d" width="%d" height="%d"'
                            % (INK_BOX + INK_BOX[2:]), UNSIZED)
    table = [
        case("square.svg", svg(square, SOLID), (64, 64)),
        case("wide.svg", svg('width="90" height="30" viewBox="0 0 90 30"', WIDE), (90, 30)),
        case("tall.svg", svg('width="50" height="70" viewBox="0 0 50 70"', TALL), (50, 70)),
        case("viewbox_only.svg", svg('viewBox="10 -5 40 23"', OFFSET_ORIGIN), (40, 23)),
        case("size_only.svg", svg('width="42" height="25"', SIZE_ONLY), (42, 25)),
        # A viewBox that is not four numbers counts for none, as in browsers.
        case("broken_viewbox.svg", svg('width="42" height="25"', SIZE_ONLY), (42, 25),
             data=svg('width="42" height="25" viewBox="0px, 0px, 42px, 25px"',
                      SIZE_ONLY).encode("utf-8")),
        case("unsized.svg", unsized_reference, INK_BOX[2:],
             data=svg("", UNSIZED).encode("utf-8")),
        case("translucent.svg", translucent, (64, 64)),
        case("hairlines.svg", svg(square, HAIRLINES), (64, 64)),
        case("faint.svg", svg('width="16" height="16"', FAINT), (16, 16)),
        case("millimetres_points.svg",
             svg('width="20mm" height="72pt" viewBox="0 0 20 25.4"', PHYSICAL),
             (length_in_px("20mm"), length_in_px("72pt"))),
        case("inches_points.svg",
             svg('width="0.5in" height="36pt" viewBox="0 0 64 64"', PHYSICAL_LENGTHS),
             (length_in_px("0.5in"), length_in_px("36pt"))),
        case("illustrator.svg", ILLUSTRATOR, (64, 64)),
        # Recognised by its content: the name says nothing of gzip or SVG.
        case("squeezed.data", translucent, (64, 64),
             data=gzip.compress(translucent.encode("utf-8"), mtime=0)),
    ]
    for name in ["apps/internet-web-browser.svg", "apps/utilities-terminal.svg",
                 "status/software-update-urgent.svg", "emblems/emblem-photos.svg",
                 # Its clip paths and gradients come out a level apart when
                 # drawn in a viewport of the icon's size rather than of the
                 # document's own, scaled.
                 "status/weather-showers.svg"]:
        text, box = tango(name)
        table.append(case("tango-" + os.path.basename(name), text, box))
    return table


def placement(box, size):
    """Where a picture of box's aspect goes in a size x size square: fitted
    whole and centred, as (left, top, width, height), fractions kept."""
    aspect = box[0] / box[1]
    if aspect >= 1:
        width, height = size, size / aspect
    else:
        width, height = size * aspect, size
    return (size - width) / 2, (size - height) / 2, width, height


def rsvg_reference(svg_path, box, size, out_path):
    """rsvg-convert's drawing of the document at `size`, as RGBA (uint8)."""
    if box[0] == box[1]:
        args = ["-w", str(size), "-h", str(size)]
    else:
        left, top, width, height = placement(box, size)
        args = ["--page-width", str(size), "--page-height", str(size),
                "--left", repr(left), "--top", repr(top), "-w", repr(width), "-h", repr(height)]
    subprocess.run(["rsvg-convert", *args, "-o", out_path, svg_path], check=True,
                   capture_output=True)
    with Image.open(out_path) as im:
        assert im.size == (size, size), (svg_path, size, im.size)
        return np.asarray(im.convert("RGBA"))


def premultiplied(rgba):
    pixels = rgba.astype(np.float64)
    pixels[..., :3] *= pixels[..., 3:] / 255.0
    return pixels


def psnr(ours, reference):
    mse = np.mean((premultiplied(ours) - premultiplied(reference)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def differences(ours, reference):
    """Nothing when the two are identical, else how many pixels differ and the first."""
    differ = np.argwhere((ours != reference).any(axis=2))
    if len(differ) == 0:
        return ""
    y, x = differ[0]
    return (f"{len(differ)} pixels differ, the first at (y, x) ({y}, {x}): "
            f"ours {ours[y, x].tolist()}, librsvg's {reference[y, x].tolist()}")


class SvgReaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(TANGO):
            raise RuntimeError(f"{TANGO} is missing: scripts/install-deps.sh --unit installs "
                               "Debian's tango-icon-theme")
        cls.dir = tempfile.TemporaryDirectory()
        cls.cases = cases()
        cls.runs = {}
        cls.references = {}
        for c in cls.cases:
            path = os.path.join(cls.dir.name, c["file"])
            with open(path, "wb") as f:
                f.write(c["data"])
            c["path"] = path
            cls.runs[c["file"]] = subprocess.run([ICONMILL, path], capture_output=True,
                                                 text=True)
            source = os.path.join(cls.dir.name, "reference-" + c["file"] + ".svg")
            with open(source, "w", encoding="utf-8") as f:
                f.write(c["text"])
            for size in SIZES:
                png = f"{source}.{size}.png"
                cls.references[c["file"], size] = rsvg_reference(source, c["box"], size, png)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_each_document_converts_cleanly(self):
        for c in self.cases:
            with self.subTest(file=c["file"]):
                run = self.runs[c["file"]]
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assertTrue(os.path.isfile(c["path"] + ".ico"))

    def test_icotool_lists_six_32_bit_entries_in_order(self):
        for c in self.cases:
            with self.subTest(file=c["file"]):
                listing = subprocess.run(["icotool", "-l", c["path"] + ".ico"],
                                         capture_output=True, text=True, check=True).stdout
                entries = re.findall(r"--width=(\d+) --height=(\d+) --bit-depth=(\d+)", listing)
                self.assertEqual(entries, [(str(s), str(s), "32") for s in SIZES], listing)

    def test_every_entry_is_librsvgs_drawing_at_its_size(self):
        for c in self.cases:
            square = c["box"][0] == c["box"][1]
            worst = math.inf
            with self.subTest(file=c["file"]), Image.open(c["path"] + ".ico") as ico:
                self.assertEqual(ico.format, "ICO")
                self.assertEqual(sorted(ico.info["sizes"]), sorted((s, s) for s in SIZES))
                for size in SIZES:
                    with self.subTest(file=c["file"], size=size):
                        entry = ico.ico.getimage((size, size))
                        self.assertEqual((entry.size, entry.mode), ((size, size), "RGBA"))
                        ours = np.asarray(entry)
                        reference = self.references[c["file"], size]
                        # A blank reference would make any comparison pass.
                        self.assertGreater(int(reference[..., 3].max()), 0)
                        value = psnr(ours, reference)
                        worst = min(worst, value)
                        clear = (ours[..., 3] == 0) != (reference[..., 3] == 0)
                        self.assertFalse(clear.any(), "transparent in only one of them at (y, x) "
                                         f"{np.argwhere(clear)[:4].tolist()}, PSNR {value:.1f}")
                        self.assertEqual(differences(ours, reference), "")
            print(f"  {c['file']}: lowest PSNR {worst:.1f} dB "
                  f"({'square' if square else 'fitted'})", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
