#!/usr/bin/python3
"""TIFF files made by Pillow, ImageMagick and libtiff's tiffcp, decoded by us
and by readers that are not ours: libtiff's tiff2rgba and Pillow.

Usage: tiff_readers.py DUMP_DECODED

dump_decoded writes our decoded picture (unpremultiplied RGBA). tiff2rgba
writes libtiff's RGBA interface's output, premultiplied and honouring the
orientation tag; so ours is premultiplied as libtiff does it before the
comparison, and files whose orientation we ignore are compared with
tiff2rgba's reading of the same file before the tag was set. Every
comparison is exact except where a case states a tolerance: JPEG (both
decode with libjpeg, but not necessarily through the same path) and
associated alpha, which we divide out and libtiff leaves premultiplied.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

DUMP_DECODED = sys.argv[1]
IMAGEMAGICK = "/usr/bin/convert"  # by path: another `convert` may come first


def gradient(w, h):
    im = Image.new("RGB", (w, h))
    im.putdata([((x * 255) // w, (y * 255) // h, ((x + y) * 3) % 256)
                for y in range(h) for x in range(w)])
    return im


def noisy(w, h, mode="RGB"):
    """Every pixel unlike its neighbours, for the lossless codecs."""
    bands = len(mode)
    data = bytes(((x * 37 + y * 91 + c * 53) ^ (x * y)) % 256
                 for y in range(h) for x in range(w) for c in range(bands))
    return Image.frombytes(mode, (w, h), data)


def low_alpha(w, h):
    """RGBA whose alpha runs 1 to 20 over most of the picture, under loud
    colours: premultiplying it would lose them."""
    data = bytearray()
    for y in range(h):
        for x in range(w):
            a = 1 + (x + y) % 20 if y < h - 4 else (x * 13) % 256
            data += bytes(((x * 29) % 256, (y * 47) % 256, ((x + y) * 11) % 256, a))
    return Image.frombytes("RGBA", (w, h), bytes(data))


def cmyk(w, h):
    data = bytes(((x * 7 + c * 60) % 256 if c < 3 else (y * 9) % 256)
                 for y in range(h) for x in range(w) for c in range(4))
    return Image.frombytes("CMYK", (w, h), data)


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


def imagemagick(source, path, *options):
    run(IMAGEMAGICK, source, *options, path)


def read_plain_tiff(path):
    """Width, height, samples per pixel and the samples of an uncompressed,
    contiguous, 8-bit TIFF such as tiff2rgba -c none writes."""
    with open(path, "rb") as f:
        data = f.read()
    order = "<" if data[:2] == b"II" else ">"
    (ifd,) = struct.unpack(order + "I", data[4:8])
    (count,) = struct.unpack(order + "H", data[ifd:ifd + 2])
    sizes = {3: 2, 4: 4}
    tags = {}
    for i in range(count):
        tag, kind, n, value = struct.unpack(order + "HHII", data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        size = sizes.get(kind, 1)
        if n * size <= 4:
            raw = data[ifd + 10 + 12 * i:ifd + 10 + 12 * i + n * size]
        else:
            raw = data[value:value + n * size]
        fmt = order + ("H" if size == 2 else "I" if size == 4 else "B") * n
        tags[tag] = struct.unpack(fmt, raw)
    assert tags.get(259, (1,))[0] == 1 and tags.get(284, (1,))[0] == 1, path
    pixels = b"".join(data[o:o + n] for o, n in zip(tags[273], tags[279]))
    return tags[256][0], tags[257][0], tags.get(277, (1,))[0], pixels


def premultiplied(rgba):
    """libtiff's premultiplication of unassociated alpha."""
    out = bytearray(rgba)
    for i in range(0, len(out), 4):
        a = out[i + 3]
        for c in range(3):
            out[i + c] = (out[i + c] * a + 127) // 255
    return bytes(out)


def largest_difference(a, b):
    return max((abs(x - y) for x, y in zip(a, b)), default=0)


# name -> (maker(dir, path), {reader: tolerance}, premultiply for tiff2rgba,
#          file tiff2rgba reads instead: None for the same one)
CASES = {}


def case(name, readers, premultiply=False, before_orientation=False):
    def register(maker):
        CASES[name] = (maker, readers, premultiply, before_orientation)
        return maker
    return register


@case("pillow-grey.tif", {"tiff2rgba": 0, "pillow": 0})
def _(d, path):
    gradient(61, 37).convert("L").save(path)


@case("pillow-bilevel-group4.tif", {"tiff2rgba": 0, "pillow": 0})
def _(d, path):
    noisy(61, 37).convert("1").save(path, compression="group4")


@case("pillow-palette-lzw.tif", {"tiff2rgba": 0, "pillow": 0})
def _(d, path):
    gradient(61, 37).quantize(64).save(path, compression="tiff_lzw")


@case("pillow-rgb-deflate.tif", {"tiff2rgba": 0, "pillow": 0})
def _(d, path):
    noisy(61, 37).save(path, compression="tiff_adobe_deflate")


@case("pillow-rgba-low-alpha-packbits.tif", {"tiff2rgba": 0, "pillow": 0}, premultiply=True)
def _(d, path):
    low_alpha(61, 37).save(path, compression="packbits")


@case("pillow-cmyk.tif", {"tiff2rgba": 0})
def _(d, path):
    cmyk(61, 37).save(path)


@case("pillow-rgb-jpeg.tif", {"tiff2rgba": 1, "pillow": 1})
def _(d, path):
    gradient(61, 37).save(path, compression="jpeg", quality=90)


@case("tiffcp-ycbcr-jpeg.tif", {"tiff2rgba": 1, "pillow": 1})
def _(d, path):
    gradient(61, 37).save(os.path.join(d, "plain.tif"))
    run("tiffcp", "-c", "jpeg:90", "-r", "16", os.path.join(d, "plain.tif"), path)


@case("tiffcp-ycbcr-jpeg-tiled.tif", {"tiff2rgba": 1})
def _(d, path):
    gradient(61, 37).save(os.path.join(d, "plain.tif"))
    run("tiffcp", "-c", "jpeg:90", "-t", "-w", "16", "-l", "16", os.path.join(d, "plain.tif"),
        path)


@case("tiffcp-rgba-tiled-zstd.tif", {"tiff2rgba": 0, "pillow": 0}, premultiply=True)
def _(d, path):
    low_alpha(61, 37).save(os.path.join(d, "plain.tif"))
    run("tiffcp", "-c", "zstd", "-t", "-w", "32", "-l", "16", os.path.join(d, "plain.tif"), path)


@case("tiffcp-rgba-separate-lzma.tif", {"tiff2rgba": 0}, premultiply=True)
def _(d, path):
    low_alpha(61, 37).save(os.path.join(d, "plain.tif"))
    run("tiffcp", "-c", "lzma", "-p", "separate", "-r", "7", os.path.join(d, "plain.tif"), path)


@case("tiffcp-rgb-lzw-predictor-separate-tiled.tif", {"tiff2rgba": 0})
def _(d, path):
    noisy(61, 37).save(os.path.join(d, "plain.tif"))
    run("tiffcp", "-c", "lzw:2", "-p", "separate", "-t", "-w", "16", "-l", "32",
        os.path.join(d, "plain.tif"), path)


# Lossy, but every reader decodes it with the same libwebp.
@case("tiffcp-rgb-webp.tif", {"tiff2rgba": 0, "pillow": 0})
def _(d, path):
    gradient(61, 37).save(os.path.join(d, "plain.tif"))
    run("tiffcp", "-c", "webp", os.path.join(d, "plain.tif"), path)


@case("imagemagick-rgb16-lzw-predictor.tif", {"tiff2rgba": 0})
def _(d, path):
    noisy(61, 37).save(os.path.join(d, "source.png"))
    imagemagick(os.path.join(d, "source.png"), os.path.join(d, "deep.tif"), "-evaluate",
                "multiply", "1.003", "-depth", "16")
    run("tiffcp", "-c", "lzw:2", os.path.join(d, "deep.tif"), path)


@case("imagemagick-rgba16-associated.tif", {"tiff2rgba": 1}, premultiply=True)
def _(d, path):
    low_alpha(61, 37).save(os.path.join(d, "source.png"))
    imagemagick(os.path.join(d, "source.png"), path, "-depth", "16", "-define",
                "tiff:alpha=associated")


# (libtiff's RGBA interface reads 8-bit CMYK only.)
@case("imagemagick-cmyk.tif", {"tiff2rgba": 0})
def _(d, path):
    gradient(61, 37).save(os.path.join(d, "source.png"))
    imagemagick(os.path.join(d, "source.png"), path, "-colorspace", "CMYK", "-depth", "8")


@case("imagemagick-grey4-min-is-white.tif", {"tiff2rgba": 0})
def _(d, path):
    gradient(61, 37).save(os.path.join(d, "source.png"))
    imagemagick(os.path.join(d, "source.png"), path, "-type", "Grayscale", "-depth", "4",
                "-define", "quantum:polarity=min-is-white")


@case("imagemagick-palette-tiled.tif", {"tiff2rgba": 0})
def _(d, path):
    gradient(61, 37).quantize(200).save(os.path.join(d, "source.png"))
    imagemagick(os.path.join(d, "source.png"), path, "-type", "Palette", "-define",
                "tiff:tile-geometry=32x32")


@case("imagemagick-ycbcr-uncompressed.tif", {"tiff2rgba": 0})
def _(d, path):
    gradient(61, 37).save(os.path.join(d, "source.png"))
    imagemagick(os.path.join(d, "source.png"), path, "-colorspace", "YCbCr", "-compress", "none")


# The orientation tag is ignored: rows as stored, as tiff2rgba reads the file
# without the tag.
@case("tiffset-bottom-right.tif", {"tiff2rgba": 0}, before_orientation=True)
def _(d, path):
    noisy(61, 37).save(path)
    shutil.copy(path, path + ".before.tif")
    run("tiffset", "-s", "274", "3", path)


@case("tiffset-bottom-left-tiled-ycbcr.tif", {"tiff2rgba": 1}, before_orientation=True)
def _(d, path):
    gradient(61, 37).save(os.path.join(d, "plain.tif"))
    run("tiffcp", "-c", "jpeg:90", "-t", "-w", "16", "-l", "16", os.path.join(d, "plain.tif"),
        path)
    shutil.copy(path, path + ".before.tif")
    run("tiffset", "-s", "274", "4", path)


@case("tiffset-left-top-ycbcr-uncompressed.tif", {"tiff2rgba": 0}, before_orientation=True)
def _(d, path):
    gradient(61, 37).save(os.path.join(d, "source.png"))
    imagemagick(os.path.join(d, "source.png"), path, "-colorspace", "YCbCr", "-compress", "none")
    shutil.copy(path, path + ".before.tif")
    run("tiffset", "-s", "274", "5", path)


class TiffReaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def ours(self, path):
        out = path + ".ours"
        result = subprocess.run([DUMP_DECODED, path, out], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        with open(out, "rb") as f:
            data = f.read()
        header, pixels = data.split(b"\n", 1)
        w, h = map(int, header.split())
        return w, h, pixels

    def tiff2rgba(self, path):
        out = path + ".tiff2rgba.tif"
        run("tiff2rgba", "-c", "none", path, out)
        w, h, spp, pixels = read_plain_tiff(out)
        self.assertEqual(spp, 4)
        return w, h, pixels

    def test_every_file_decodes_as_the_other_readers_decode_it(self):
        for name, (make, readers, premultiply, before_orientation) in CASES.items():
            path = os.path.join(self.dir.name, name)
            work = os.path.join(self.dir.name, name + ".work")
            os.mkdir(work)
            make(work, path)
            w, h, ours = self.ours(path)
            for reader, tolerance in readers.items():
                with self.subTest(name=name, reader=reader):
                    if reader == "tiff2rgba":
                        theirs_w, theirs_h, theirs = self.tiff2rgba(
                            path + ".before.tif" if before_orientation else path)
                        mine = premultiplied(ours) if premultiply else ours
                    else:
                        with Image.open(path) as im:
                            theirs_w, theirs_h = im.size
                            theirs = im.convert("RGBA").tobytes()
                        mine = ours
                    self.assertEqual((w, h), (theirs_w, theirs_h))
                    self.assertEqual(len(mine), len(theirs))
                    difference = largest_difference(mine, theirs)
                    self.assertLessEqual(difference, tolerance,
                                         f"{name}: {reader} differs by up to {difference}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
