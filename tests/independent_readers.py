#!/usr/bin/python3
"""Icons written by iconmill, read back by programs that are not ours.

Usage: independent_readers.py ICONMILL DUMP_SCALED

Pillow (Debian's python3-pil) makes inputs in several formats and colour
types, iconmill converts them, and then Pillow decodes every entry of every
icon and icoutils' icotool lists the directory. Each entry must hold exactly
the pixels that our scaler produced for that size (dump_scaled writes them).
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_pictures import gradient, transparent_disc  # noqa: E402
from raster_readers import qoi_encode  # noqa: E402

ICONMILL, DUMP_SCALED = sys.argv[1], sys.argv[2]
# Our own copy of the sizes, in directory order: this is an independent check.
SIZES = [256, 16, 32, 48, 64, 128]


def write_qoi(path, im, channels):
    with open(path, "wb") as f:
        f.write(qoi_encode(im, channels))


def write_pam(path, im):
    png = path + ".png"
    im.save(png)
    subprocess.run(["convert", png, "PAM:" + path], check=True)
    os.remove(png)


def palette_with_trns():
    im = Image.new("P", (64, 64), 0)
    im.putpalette([0, 0, 0, 255, 0, 0, 0, 0, 255] + [0] * (253 * 3))
    d = ImageDraw.Draw(im)
    d.rectangle((8, 8, 40, 40), fill=1)
    d.rectangle((30, 30, 60, 60), fill=2)
    return im


# name -> (writer, opaque square?, transparent corner?)
INPUTS = {
    "disc.png": (lambda p: transparent_disc().save(p), False, True),
    "rgb.png": (lambda p: gradient(300, 300).save(p), True, False),
    "grey.png": (lambda p: gradient(200, 200).convert("L").save(p), True, False),
    "grey16.png": (lambda p: gradient(90, 90).convert("I").point(lambda v: v * 257)
                   .save(p), True, False),
    "palette_trns.png": (lambda p: palette_with_trns().save(p, transparency=0), False, True),
    "interlaced.png": (lambda p: transparent_disc(97).save(p, interlace=1), False, True),
    "photo.jpg": (lambda p: gradient(400, 300).save(p, quality=90), False, True),
    "disc.gif": (lambda p: transparent_disc(128).convert("RGB").quantize(16)
                 .save(p, transparency=0), False, False),
    "disc.webp": (lambda p: transparent_disc(200).save(p, lossless=True), False, True),
    "lossy_alpha.webp": (lambda p: transparent_disc(200).save(p, quality=80), False, True),
    "disc.tga": (lambda p: transparent_disc(150).save(p, compression="tga_rle"), False, True),
    "rgb.tga": (lambda p: gradient(100, 100).save(p), True, False),
    "rgb.ppm": (lambda p: gradient(70, 70).save(p), True, False),
    "disc.pam": (lambda p: write_pam(p, transparent_disc(90)), False, True),
    "disc.qoi": (lambda p: write_qoi(p, transparent_disc(110), 4), False, True),
    "rgb.qoi": (lambda p: write_qoi(p, gradient(100, 100), 3), True, False),
    "tiny_pixel_art.png": (lambda p: Image.frombytes(
        "RGBA", (2, 2), bytes([255, 0, 0, 255, 0, 0, 255, 255, 0, 255, 0, 255, 0, 0, 0, 0]))
        .save(p), False, False),
}


class IndependentReaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.paths = {}
        for name, (write, _, _) in INPUTS.items():
            path = os.path.join(cls.dir.name, name)
            write(path)
            cls.paths[name] = path
        run = subprocess.run([ICONMILL, *cls.paths.values()], capture_output=True, text=True)
        assert run.returncode == 0 and run.stderr == "", run.stderr

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def our_scaled(self, path, size):
        out = path + f".{size}.rgba"
        if not os.path.exists(out):
            subprocess.run([DUMP_SCALED, path, path], check=True)
        with open(out, "rb") as f:
            return f.read()

    def test_pillow_reads_every_entry_as_we_scaled_it(self):
        for name, path in self.paths.items():
            with Image.open(path + ".ico") as ico:
                self.assertEqual(ico.format, "ICO")
                self.assertEqual(sorted(ico.info["sizes"]), sorted((s, s) for s in SIZES))
                for size in SIZES:
                    with self.subTest(name=name, size=size):
                        entry = ico.ico.getimage((size, size))
                        self.assertEqual(entry.size, (size, size))
                        self.assertEqual(entry.mode, "RGBA")
                        self.assertEqual(entry.tobytes(), self.our_scaled(path, size))

    def test_icotool_lists_six_32_bit_entries_in_order(self):
        for name, path in self.paths.items():
            with self.subTest(name=name):
                listing = subprocess.run(["icotool", "-l", path + ".ico"], capture_output=True,
                                         text=True, check=True).stdout
                entries = re.findall(r"--width=(\d+) --height=(\d+) --bit-depth=(\d+)", listing)
                self.assertEqual(entries, [(str(s), str(s), "32") for s in SIZES], listing)

    def test_transparency_is_kept_and_opaque_stays_opaque(self):
        for name, (_, opaque_square, transparent_corner) in INPUTS.items():
            with Image.open(self.paths[name] + ".ico") as ico:
                for size in SIZES:
                    alpha = ico.ico.getimage((size, size)).getchannel("A")
                    with self.subTest(name=name, size=size):
                        if opaque_square:
                            self.assertEqual(alpha.getextrema(), (255, 255))
                        if transparent_corner:
                            self.assertEqual(alpha.getpixel((0, 0)), 0)
                            self.assertEqual(alpha.getpixel((size // 2, size // 2 + size // 8)),
                                             255)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
