#!/usr/bin/python3
"""PDF and Illustrator icons written by iconmill, against poppler's own
rendering at each size.

Usage: pdf_readers.py ICONMILL

The test writes small PDF documents by hand (pdf_fixtures.py), converts
each with iconmill, reads every entry of every icon with Pillow, and compares
it with what pdftocairo (poppler-utils) draws of the page's crop box on a
transparent ground (-png -transp -cropbox -scale-to S), pixel by pixel: the
same cairo drawing, and they must be the same pixels. Pages are chosen so that the fitted page lands on whole
pixels of the square (a page twice as wide as high at 16..256 px), where
pdftocairo's picture, placed in the square, is the reference.
"""

import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pdf_fixtures as pdf  # noqa: E402

ICONMILL = sys.argv[1]
SIZES = [256, 16, 32, 48, 64, 128]

# Text in a standard font (found by fontconfig), and a 4 x 4 RGB image
# stretched over most of the page, interpolated by cairo.
TEXT = (b"0.2 0.2 0.6 rg BT /F1 20 Tf 4 38 Td (Ab) Tj /F1 12 Tf 0 -24 Td (icon) Tj ET\n")
FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
IMAGE = b"q 48 0 0 48 8 8 cm /Im Do Q\n"
PIXELS = bytes((x * 60 + y * 20) % 256 for y in range(4) for x in range(12))
# A square annotation with its own appearance: drawn as a viewer shows it.
ANNOTATED = dict(page_extra=b"/Annots [6 0 R]", more=[
    pdf.stream(b"0.9 0.1 0.1 RG 3 w 2 2 28 28 re S\n",
               b" /Type /XObject /Subtype /Form /BBox [0 0 32 32]"),
    b"<< /Type /Annot /Subtype /Square /Rect [16 16 48 48] /F 4 /AP << /N 5 0 R >> >>"])


def owner_password_only(data):
    """`data` encrypted by qpdf with an owner password alone, which forbids
    printing and changes: anyone may read it."""
    with tempfile.TemporaryDirectory() as d:
        plain, locked = os.path.join(d, "plain.pdf"), os.path.join(d, "locked.pdf")
        with open(plain, "wb") as f:
            f.write(data)
        subprocess.run(["qpdf", "--encrypt", "", "owner", "256", "--print=none", "--modify=none",
                        "--", plain, locked], check=True)
        with open(locked, "rb") as f:
            return f.read()


def cases():
    """(file name, bytes, shown width : height)."""
    shapes = pdf.page(pdf.SHAPES, resources=pdf.SHAPES_RESOURCES)
    return [
        ("shapes.pdf", shapes, (1, 1)),
        ("owner-password.pdf", owner_password_only(shapes), (1, 1)),
        # Illustrator's files are PDF, with their own name.
        ("shapes.ai", pdf.page(pdf.SHAPES, resources=pdf.SHAPES_RESOURCES, compress=True), (1, 1)),
        ("sparse.pdf", pdf.page(pdf.SPARSE, resources=pdf.SHAPES_RESOURCES), (1, 1)),
        ("wide.pdf", pdf.page(pdf.SHAPES, media=(0, 0, 128, 64),
                              resources=pdf.SHAPES_RESOURCES), (2, 1)),
        # Turned a quarter: shown 64 wide and 128 high.
        ("rotated.pdf", pdf.page(pdf.SHAPES, media=(0, 0, 128, 64), rotate=90,
                                 resources=pdf.SHAPES_RESOURCES), (1, 2)),
        # The crop box, not the media box, is the page shown.
        ("cropped.pdf", pdf.page(b"0 0 1 rg 0 0 300 300 re f\n1 0 0 rg 100 100 64 64 re f\n"
                                 b"0 1 0 rg 120 120 10 10 re f\n",
                                 media=(0, 0, 300, 300), crop=(90, 80, 190, 180)), (1, 1)),
        ("text.pdf", pdf.page(TEXT, resources=b"/Font << /F1 5 0 R >>", more=[FONT]), (1, 1)),
        ("image.pdf", pdf.page(IMAGE, resources=b"/XObject << /Im 5 0 R >>", more=[
            pdf.stream(PIXELS, b" /Type /XObject /Subtype /Image /Width 4 /Height 4 "
                       b"/ColorSpace /DeviceRGB /BitsPerComponent 8 /Interpolate true")]),
         (1, 1)),
        ("annotated.pdf", pdf.page(pdf.SPARSE, resources=pdf.SHAPES_RESOURCES, **ANNOTATED),
         (1, 1)),
    ]


def pdftocairo(path, size, out_stem):
    """pdftocairo's drawing of the page at `size`, placed in a size x size
    square as iconmill places it, as RGBA (uint8)."""
    subprocess.run(["pdftocairo", "-png", "-transp", "-cropbox", "-singlefile", "-scale-to",
                    str(size), path, out_stem], check=True, capture_output=True)
    with Image.open(out_stem + ".png") as im:
        drawn = np.asarray(im.convert("RGBA"))
    square = np.zeros((size, size, 4), np.uint8)
    height, width = drawn.shape[:2]
    top, left = (size - height) // 2, (size - width) // 2
    square[top:top + height, left:left + width] = drawn
    return square


def premultiplied(rgba):
    pixels = rgba.astype(np.float64)
    pixels[..., :3] *= pixels[..., 3:] / 255.0
    return pixels


def psnr(ours, reference):
    mse = np.mean((premultiplied(ours) - premultiplied(reference)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


class PdfReaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.cases = cases()
        cls.runs = {}
        for name, data, _ in cls.cases:
            path = os.path.join(cls.dir.name, name)
            with open(path, "wb") as f:
                f.write(data)
            cls.runs[name] = subprocess.run([ICONMILL, path], capture_output=True, text=True)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_each_document_converts_cleanly(self):
        for name, _, _ in self.cases:
            with self.subTest(file=name):
                self.assertEqual((self.runs[name].returncode, self.runs[name].stderr), (0, ""))

    def test_every_entry_is_pdftocairos_drawing_at_its_size(self):
        for name, _, shown in self.cases:
            worst, exact, total = math.inf, 0, 0
            with self.subTest(file=name), Image.open(self.path(name) + ".ico") as ico:
                self.assertEqual(ico.format, "ICO")
                self.assertEqual(sorted(ico.info["sizes"]), sorted((s, s) for s in SIZES))
                for size in SIZES:
                    with self.subTest(file=name, size=size):
                        entry = ico.ico.getimage((size, size))
                        self.assertEqual((entry.size, entry.mode), ((size, size), "RGBA"))
                        ours = np.asarray(entry).astype(int)
                        reference = pdftocairo(self.path(name), size,
                                               self.path(f"{name}.{size}")).astype(int)
                        self.assertEqual(reference.shape, (size, size, 4))
                        self.assertGreater(int(reference[..., 3].max()), 0)
                        seen = reference[..., 3] > 0
                        exact += int(((ours == reference).all(axis=2) & seen).sum())
                        total += int(seen.sum())
                        worst = min(worst, psnr(ours.astype(np.uint8),
                                                reference.astype(np.uint8)))
                        # No white sheet under the page: transparent where it paints nothing.
                        np.testing.assert_array_equal(ours[..., 3], reference[..., 3])
                        np.testing.assert_array_equal(ours, reference)
            print(f"  {name} ({shown[0]}:{shown[1]}): {exact} of {total} painted pixels "
                  f"exact, lowest PSNR {worst:.1f} dB", file=sys.stderr)

    def test_annotations_are_drawn(self):
        with Image.open(self.path("annotated.pdf") + ".ico") as a, \
                Image.open(self.path("sparse.pdf") + ".ico") as b:
            self.assertFalse(np.array_equal(np.asarray(a.ico.getimage((64, 64))),
                                            np.asarray(b.ico.getimage((64, 64)))))

    def test_the_same_icon_on_every_run(self):
        again = self.path("again.pdf")
        with open(self.path("text.pdf"), "rb") as f, open(again, "wb") as g:
            g.write(f.read())
        subprocess.run([ICONMILL, again], check=True)
        with open(again + ".ico", "rb") as f, open(self.path("text.pdf") + ".ico", "rb") as g:
            self.assertEqual(f.read(), g.read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
