#!/usr/bin/python3
"""PSD and PSB composites decoded by us and by ImageMagick and Pillow.

Usage: psd_readers.py DUMP_DECODED

The files are written by ImageMagick's `convert` (RGB, greyscale and CMYK
at 8 and 16 bits, RLE and raw, PSD and PSB) and by psd_files.py for what it
does not write: composites with transparency (RGB, greyscale, CMYK), matted against white as
Photoshop stores them and marked by a negative layer count (in the layer info
or in an Lr16 block) or by an Mtrn block; indexed colour with a transparent
index; duotone; 1-bit bitmap; extra channels that are not transparency; PSB
row lengths of 4 bytes. Each must decode, through dump_decoded, to what
ImageMagick reads as the composite ('FILE[0]', unblended by default),
exactly, or within 1 where ImageMagick unblends or converts 16-bit samples in
floating point; and to Pillow's reading where Pillow reads the file as
Photoshop means it (8-bit, no transparency; not bitmap, whose set bits Pillow
takes as white). ImageMagick 6 reads no indexed PSD, and does not unblend
greyscale: those are held to Pillow, and to the RGB twin of the same samples.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import psd_files  # noqa: E402

DUMP_DECODED = sys.argv[1]
W, H = 151, 37  # rows of RLE longer than one literal run, odd widths for 1-bit padding


def ours(path):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.rgba")
        run = subprocess.run([DUMP_DECODED, path, out], capture_output=True, text=True)
        if run.returncode != 0:
            raise AssertionError(f"{path}: {run.stderr.strip()}")
        with open(out, "rb") as f:
            data = f.read()
    header, pixels = data.split(b"\n", 1)
    w, h = map(int, header.split())
    return w, h, pixels


def imagemagick(path):
    size = subprocess.run(["identify", "-format", "%w %h", path + "[0]"], capture_output=True,
                          text=True, check=True).stdout.split()
    pixels = subprocess.run(["convert", path + "[0]", "-depth", "8", "rgba:-"],
                            capture_output=True, check=True).stdout
    return int(size[0]), int(size[1]), pixels


def pillow(path):
    with Image.open(path) as im:
        return im.width, im.height, im.convert("RGBA").tobytes()


def pattern(x, y, k):
    """Sample k of pixel (x, y): smooth ramps, a flat band for RLE repeats,
    and noise for literals."""
    if 10 <= y < 16:
        return (40 * k + 90) % 256
    if x > 100:
        return (x * 37 + y * 91 + k * 53) % 256
    return (x * 255 // W + y * 3 + k * 60) % 256


def plane(k, depth=8, w=W, h=H):
    top = (1 << depth) - 1
    return [[pattern(x, y, k) * top // 255 for x in range(w)] for y in range(h)]


def alpha_plane(depth=8):
    top = (1 << depth) - 1
    # 0 and the top, and every value between at 8 bits.
    return [[0 if x % 17 == 0 else top if x % 13 == 0 else
             ((x * 7 + y * 29) % 256) * top // 255 for x in range(W)] for y in range(H)]


def matted(planes, alpha, depth):
    top = (1 << depth) - 1
    return [[[psd_files.matte_white(p[y][x], alpha[y][x], top) for x in range(W)]
             for y in range(H)] for p in planes]


def difference(a, b):
    return max((abs(p - q) for p, q in zip(a, b)), default=0)


class Readers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        src = os.path.join(cls.tmp.name, "source.png")
        im = Image.new("RGB", (W, H))
        im.putdata([tuple(pattern(x, y, k) for k in range(3)) for y in range(H) for x in range(W)])
        im.save(src)
        cls.source = src

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def convert(self, name, *options):
        path = self.path(name)
        target = ("psb:" if name.endswith(".psb") else "") + path
        subprocess.run(["convert", self.source, *options, target], check=True)
        return path

    def check(self, path, others, tolerance=0):
        w, h, mine = ours(path)
        for reader in others:
            with self.subTest(reader=reader.__name__):
                rw, rh, theirs = reader(path)
                self.assertEqual((w, h), (rw, rh))
                self.assertEqual(len(mine), len(theirs))
                self.assertLessEqual(difference(mine, theirs), tolerance)
        return mine

    def test_imagemagick_files(self):
        # name, convert's options, the readers that read it as meant, tolerance
        cases = [
            ("rgb8-rle.psd", ["-depth", "8"], [imagemagick, pillow], 0),
            ("rgb8-raw.psd", ["-depth", "8", "-compress", "None"], [imagemagick, pillow], 0),
            ("rgb16-rle.psd", ["-depth", "16"], [imagemagick], 0),
            ("rgb16-raw.psd", ["-depth", "16", "-compress", "None"], [imagemagick], 0),
            ("grey8.psd", ["-colorspace", "gray", "-depth", "8"], [imagemagick, pillow], 0),
            ("grey16.psd", ["-colorspace", "gray", "-depth", "16"], [imagemagick], 1),
            ("cmyk8.psd", ["-colorspace", "cmyk", "-depth", "8"], [imagemagick], 1),
            ("cmyk16.psd", ["-colorspace", "cmyk", "-depth", "16"], [imagemagick], 1),
            ("rgb8-rle.psb", ["-depth", "8"], [imagemagick], 0),
            ("rgb16-raw.psb", ["-depth", "16", "-compress", "None"], [imagemagick], 0),
        ]
        for name, options, readers, tolerance in cases:
            with self.subTest(name=name):
                self.check(self.convert(name, *options), readers, tolerance)

    def test_cmyk_is_the_plain_formula(self):
        # Inverted samples c and k make R = c * k / 255, rounded.
        planes = [[[c] * 4 for _ in range(2)] for c in (200, 100, 0, 150)]
        _, _, mine = ours(self.write("cmyk-plain.psd", psd_files.document(planes, 4)))
        self.assertEqual(tuple(mine[:4]), ((200 * 150 + 127) // 255, (100 * 150 + 127) // 255,
                                           0, 255))

    def test_transparency_unblended(self):
        for depth in (8, 16):
            colours = [plane(k, depth) for k in range(3)]
            alpha = alpha_plane(depth)
            for version in (1, 2):
                suffix = ".psb" if version == 2 else ".psd"
                with self.subTest(depth=depth, version=version):
                    data = psd_files.document(matted(colours, alpha, depth) + [alpha], 3, depth,
                                              version=version, layers=-1)
                    # ImageMagick unblends in floating point.
                    mine = self.check(self.write(f"rgba{depth}{suffix}", data), [imagemagick], 1)
                    self.assertTrue(any(v not in (0, 255) for v in mine[3::4]))
                    # Greyscale against its RGB twin: ImageMagick does not
                    # unblend greyscale.
                    grey = matted(colours[:1], alpha, depth)
                    twin = self.write(f"twin{depth}{suffix}", psd_files.document(
                        grey * 3 + [alpha], 3, depth, version=version, layers=-1))
                    _, _, expected = imagemagick(twin)
                    _, _, mine = ours(self.write(f"grey-alpha{depth}{suffix}", psd_files.document(
                        grey + [alpha], 1, depth, version=version, layers=-1)))
                    self.assertLessEqual(difference(mine, expected), 1)
                    # CMYK with no black ink is its RGB: the same unblending.
                    no_ink = [[(1 << depth) - 1] * W for _ in range(H)]
                    cmyk = psd_files.document(matted(colours + [no_ink], alpha, depth) + [alpha], 4,
                                              depth, version=version, layers=-1)
                    _, _, mine = ours(self.write(f"cmyk-alpha{depth}{suffix}", cmyk))
                    _, _, rgb = ours(self.path(f"rgba{depth}{suffix}"))
                    self.assertEqual(mine, rgb)

    def test_other_marks_of_transparency(self):
        colours = [plane(k) for k in range(3)]
        alpha = alpha_plane()
        planes = matted(colours, alpha, 8) + [alpha]
        negative = psd_files.document(planes, 3, layers=-1)
        _, _, expected = imagemagick(self.write("negative.psd", negative))
        empty = struct.pack(">I", 0)

        def tagged(key, data):
            return b"8BIM" + key + struct.pack(">I", len(data)) + data

        def section(*blocks):
            # Empty layer info and global mask, then tagged blocks.
            body = empty + empty + b"".join(blocks)
            return struct.pack(">I", len(body)) + body

        lr16 = section(tagged(b"Lr16", struct.pack(">h", -1) + b"\0\0"))
        mtrn = section(tagged(b"luni", b"\0\0\0\1\0x\0\0"), tagged(b"Mtrn", b""))
        header_end = negative.index(b"8BPS") + 26 + 4 + 4
        for name, layer_section in (("lr16", lr16), ("mtrn", mtrn)):
            with self.subTest(name=name):
                data = psd_files.document(planes, 3, layers=None)
                start = header_end
                data = data[:start] + layer_section + data[start + 4:]
                _, _, mine = ours(self.write(name + ".psd", data))
                self.assertLessEqual(difference(mine, expected), 1)

    def test_extra_channels_without_a_mark_are_ignored(self):
        colours = [plane(k) for k in range(3)]
        for layers in (None, 1):
            with self.subTest(layers=layers):
                data = psd_files.document(colours + [alpha_plane(), plane(5)], 3, layers=layers)
                mine = self.check(self.write(f"extra-{layers}.psd", data), [imagemagick])
                self.assertTrue(all(v == 255 for v in mine[3::4]))

    def test_indexed(self):
        palette = bytes((i * 67) % 256 for i in range(256)) + \
            bytes((i * 151 + 40) % 256 for i in range(256)) + bytes((255 - i) for i in range(256))
        indices = [plane(0)]
        plain = self.write("indexed.psd", psd_files.document(indices, 2, colour_data=palette))
        self.check(plain, [pillow])
        # Resource 1047 makes one index transparent.
        clear = pattern(0, 0, 0)
        transparent = self.write("indexed-clear.psd", psd_files.document(
            indices, 2, colour_data=palette,
            resources=psd_files.resource(1047, struct.pack(">H", clear))))
        _, _, opaque = ours(plain)
        _, _, mine = ours(transparent)
        for i in range(W * H):
            x, y = i % W, i // W
            want = opaque[i * 4:i * 4 + 3] + bytes([0 if indices[0][y][x] == clear else 255])
            self.assertEqual(mine[i * 4:i * 4 + 4], want, (x, y))

    def test_duotone_and_bitmap(self):
        grey = [plane(1)]
        duotone = self.write("duotone.psd", psd_files.document(grey, 8, colour_data=b"\0" * 40))
        grey_file = self.write("grey.psd", psd_files.document(grey, 1))
        self.assertEqual(ours(duotone), ours(grey_file))
        self.check(grey_file, [imagemagick, pillow])
        bits = [[[(x * y + x // 3) % 2 for x in range(W)] for y in range(H)]]
        for compression in (0, 1):
            with self.subTest(compression=compression):
                path = self.write(f"bitmap-{compression}.psd",
                                  psd_files.document(bits, 0, depth=1, compression=compression))
                self.check(path, [imagemagick])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
