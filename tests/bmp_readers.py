#!/usr/bin/python3
"""BMP files of every kind, decoded by us and by Pillow, compared exactly.

Usage: bmp_readers.py DUMP_DECODED

The files are written by Pillow (1, L, P, RGB and RGBA), by ImageMagick's
`convert` (BMP3, BMP2, V5 at 24 and 32 bits, the 16-bit subtypes, palettes,
RLE8) and by the writer here for the kinds neither makes (RLE4, RLE deltas and
early ends, top-down rows, bit fields at other widths and after a 40-byte
header, OS/2 headers, 52- and 56-byte headers, short palettes). Each must
decode, through dump_decoded, to the RGBA that Pillow's BMP reader gives
(convert("RGBA")). So a 32-bit BI_RGB file is opaque whatever its fourth bytes
hold (alpha from Pillow's or ImageMagick's writer, or a few pixels' junk), as
Windows' own BMP codec and browsers show it too, and the same pixels under an
alpha mask keep their alpha. Where Pillow reads otherwise than browsers do,
the rows name their reference; the differences, each checked as stated:

- PILLOW_ROUNDED: Pillow scales 5- and 6-bit fields by v * 255 // max,
  truncating; we round, (v * 255 + max // 2) // max. Each of Pillow's values
  maps back to one v, which is then scaled by our rule.
- ALPHA_ZERO: Pillow takes an alpha mask whose every value is 0 as
  transparent; browsers show such a file opaque. RGB from Pillow, alpha 255.
- FIELDS: masks that Pillow refuses ("Unsupported BMP bitfields layout") or a
  52- or 56-byte header, which it does not read: the reference is the file's
  own pixel values through its masks, by the rounding rule, read here.
- RLE_GAPS: RLE rows that end early: Pillow paints the pixels they skip with
  palette entry 0; browsers leave them transparent. Pillow's colour where the
  data gave one, (0, 0, 0, 0) where it skipped.
- WRITTEN: what Pillow cannot read at all (OS/2 headers of 16 to 60 bytes;
  RLE deltas, of which Pillow 9.4 reads four bytes instead of two; RLE4
  absolute runs of odd length, whose last index it drops; an end of bitmap
  before the top row, "not enough image data" to Pillow): the picture the
  writer here put in, skipped pixels transparent. That the writer's pictures
  are what it writes is checked with Pillow on the files Pillow reads.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

DUMP_DECODED = sys.argv[1]

PILLOW, PILLOW_ROUNDED, ALPHA_ZERO, FIELDS, RLE_GAPS, WRITTEN = (
    "pillow", "pillow_rounded", "alpha_zero", "fields", "rle_gaps", "written")

W, H = 37, 23  # rows of every depth end with padding
CLEAR = (0, 0, 0, 0)


def picture(alpha=False, w=W, h=H):
    """An RGBA picture whose neighbouring pixels all differ; with alpha, a
    ramp that includes 0 and 255."""
    im = Image.new("RGBA", (w, h))
    im.putdata([((x * 255) // w, (y * 255) // h, (x * 7 + y * 13) % 256,
                 (x * 23 + y * 5) % 256 if alpha and (x + y) % 4 else 255)
                for y in range(h) for x in range(w)])
    return im


def palette_colours(n):
    return [((i * 67) % 256, (i * 151 + 40) % 256, (255 - i * 29) % 256) for i in range(n)]


def indices(n, w=W, h=H):
    return [(x * 3 + y * 5 + x * y) % n for y in range(h) for x in range(w)]


# ---- The writer ---------------------------------------------------------------

def pack(values, w, h, bits, top_down=False):
    """Rows of `bits`-bit values (indices, or the stored little-endian pixel),
    padded to 4 bytes, bottom-up unless top_down."""
    stride = (w * bits + 31) // 32 * 4
    rows = []
    for y in range(h):
        row = bytearray(stride)
        for x in range(w):
            v = values[y * w + x]
            if bits < 8:
                per = 8 // bits
                row[x // per] |= v << ((per - 1 - x % per) * bits)
            else:
                row[x * bits // 8:(x + 1) * bits // 8] = v.to_bytes(bits // 8, "little")
        rows.append(bytes(row))
    if not top_down:
        rows.reverse()
    return b"".join(rows)


def bmp(w, h, bits, pixels, header_size=40, compression=0, palette=(), masks=None,
        colours_used=0):
    """A BMP file; a negative h is written top-down. `masks` go in the header
    (52 bytes and more) or after a 40-byte one."""
    if header_size == 12:
        head = struct.pack("<IHHHH", 12, w, h, 1, bits)
    else:
        fields = struct.pack("<IiiHHIIiiII", header_size, w, h, 1, bits, compression, len(pixels),
                             2835, 2835, colours_used, 0)
        head = fields[:header_size].ljust(header_size, b"\0")
        if masks and header_size >= 52 and header_size != 64:
            head = head[:40] + struct.pack("<III", *masks[:3]) + head[52:]
            if header_size >= 56:
                head = head[:52] + struct.pack("<I", masks[3]) + head[56:]
        if header_size >= 108:
            head = head[:56] + b"BGRs" + head[60:]
        if masks and header_size == 40:
            head += struct.pack("<%dI" % (4 if compression == 6 else 3),
                                *masks[:4 if compression == 6 else 3])
    entry = 3 if header_size == 12 else 4
    pal = b"".join(bytes((b, g, r, 0)[:entry]) for r, g, b in palette)
    offset = 14 + len(head) + len(pal)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + head + pal + pixels


def truecolour(im, bits):
    """The picture's pixels as stored 24- or 32-bit values (B G R A in memory)."""
    return [r << 16 | g << 8 | b | (a << 24 if bits == 32 else 0) for r, g, b, a in im.getdata()]


def few_fourth_bytes(values):
    """32-bit values with junk in the fourth byte of a few pixels, as in
    bmpsuite's rgb32fakealpha.bmp."""
    return [v | ((i * 37) % 255 + 1) << 24 if i % 97 == 5 else v for i, v in enumerate(values)]


def fields_of(im, masks):
    """The picture's pixels packed into the masks' fields, each 8-bit value
    cut to the field's width."""
    out = []
    for px in im.getdata():
        v = 0
        for c, m in zip(px, masks):
            if m:
                shift = (m & -m).bit_length() - 1
                width = (m >> shift).bit_length()
                v |= (c >> (8 - width) if width <= 8 else c << (width - 8)) << shift
        out.append(v)
    return out


class rle:
    """RLE8 or RLE4 data from commands, with the picture they draw (top-down,
    skipped pixels transparent) and which pixels they skip."""

    def __init__(self, w, h, bits, colours):
        self.w, self.h, self.bits, self.colours = w, h, bits, colours
        self.data = bytearray()
        self.x = self.y = 0
        self.pixels = [CLEAR] * (w * h)
        self.done = False

    def _put(self, index):
        if self.x < self.w and self.y < self.h:
            r, g, b = self.colours[index]
            self.pixels[(self.h - 1 - self.y) * self.w + self.x] = (r, g, b, 255)
        self.x += 1

    def run(self, n, a, b=None):  # RLE4: a and b alternate
        self.data += bytes((n, a if self.bits == 8 else a << 4 | (a if b is None else b)))
        for k in range(n):
            self._put(a if k % 2 == 0 or b is None else b)
        return self

    def absolute(self, values):
        self.data += bytes((0, len(values)))
        if self.bits == 8:
            body = bytes(values)
        else:
            padded = list(values) + [0] * (len(values) % 2)
            body = bytes(padded[i] << 4 | padded[i + 1] for i in range(0, len(padded), 2))
        self.data += body + b"\0" * (len(body) % 2)
        for v in values:
            self._put(v)
        return self

    def end_of_line(self):
        self.data += b"\0\0"
        self.x, self.y = 0, self.y + 1
        return self

    def delta(self, dx, dy):
        self.data += bytes((0, 2, dx, dy))
        self.x += dx
        self.y += dy
        return self

    def end(self):
        self.data += b"\0\1"
        return self

    def file(self):
        return bmp(self.w, self.h, self.bits, bytes(self.data), compression=1 if self.bits == 8 else 2,
                   palette=self.colours)

    def skipped(self):
        return [p == CLEAR for p in self.pixels]


def rle_rows(w, h, bits, colours, gaps=False, early_end=False, deltas=False, odd=False):
    """Every row as runs and absolute runs; with `gaps` some rows end early;
    with `early_end` the bitmap ends three rows below the top; with `deltas`
    moves within a row and into the next one; with `odd` absolute runs of odd
    length too."""
    n = len(colours)
    r = rle(w, h, bits, colours)
    while r.y < h:
        y = r.y
        if early_end and y == h - 3:
            break
        if deltas and y % 5 == 2 and r.x == 0:
            r.delta(3, 0)
        moved = False
        while r.x < w:
            x, left = r.x, w - r.x
            if (x + y) % 3 == 0 and left >= 4:
                r.absolute([(x + i + y) % n for i in range(min(left, 4 + (y % 2 if odd else 0)))])
            else:
                r.run(min(left, 1 + (x * 5 + y) % 9), (x + y) % n,
                      (x + 2 * y + 1) % n if bits == 4 else None)
            if gaps and y % 4 == 1 and r.x > w // 2:
                break
            if deltas and y % 7 == 3 and r.x > w // 2 and y + 1 < h:
                r.delta(2, 1)  # the rest of this row and the start of the next are skipped
                moved = True
                break
        if not moved:
            r.end_of_line()
    return r.end()


# ---- The table ----------------------------------------------------------------

def pillow_writes(im, mode):
    def write(path):
        (im.convert(mode) if mode != "P" else im.convert("RGB").quantize(13)).save(path, "BMP")
    return write


def convert_writes(source, *options, out_prefix=""):
    def write(path):
        src = path + ".png"
        source.save(src)
        subprocess.run(["convert", src, *options, out_prefix + path], check=True)
    return write


def raw(data):
    def write(path):
        with open(path, "wb") as f:
            f.write(data)
    return write


def table():
    """name -> (writer, reference, [picture written, for WRITTEN and RLE_GAPS])"""
    rgb = picture()
    rgba = picture(alpha=True)
    p5 = palette_colours(5)
    p16 = palette_colours(16)
    p200 = palette_colours(200)
    t = {}
    # Pillow's own files.
    t["pillow-1.bmp"] = (pillow_writes(rgb, "1"), PILLOW)
    t["pillow-L.bmp"] = (pillow_writes(rgb, "L"), PILLOW)
    t["pillow-P.bmp"] = (pillow_writes(rgb, "P"), PILLOW)
    t["pillow-RGB.bmp"] = (pillow_writes(rgb, "RGB"), PILLOW)
    t["pillow-RGBA.bmp"] = (pillow_writes(rgba, "RGBA"), PILLOW)
    # ImageMagick's.
    t["im-bmp3-24.bmp"] = (convert_writes(rgb, out_prefix="BMP3:"), PILLOW)
    t["im-bmp3-32-alpha.bmp"] = (convert_writes(rgba, "-define", "bmp3:alpha=true",
                                                out_prefix="BMP3:"), PILLOW)
    t["im-bmp2-24.bmp"] = (convert_writes(rgb, out_prefix="BMP2:"), PILLOW)
    t["im-bmp2-palette.bmp"] = (convert_writes(rgb.convert("RGB").quantize(9), "-type", "palette",
                                               out_prefix="BMP2:"), PILLOW)
    t["im-v5-24.bmp"] = (convert_writes(rgb.convert("RGB")), PILLOW)
    t["im-v5-32-alpha.bmp"] = (convert_writes(rgba), PILLOW)
    t["im-palette-4.bmp"] = (convert_writes(rgb.convert("RGB").quantize(12), "-type", "palette",
                                            out_prefix="BMP3:"), PILLOW)
    t["im-palette-8.bmp"] = (convert_writes(rgb.convert("RGB").quantize(100), "-type", "palette",
                                            "-compress", "None", out_prefix="BMP3:"), PILLOW)
    t["im-bilevel.bmp"] = (convert_writes(rgb, "-type", "bilevel", out_prefix="BMP3:"), PILLOW)
    t["im-rle8.bmp"] = (convert_writes(rgb.convert("RGB").quantize(30), "-type", "palette",
                                       "-compress", "RLE", out_prefix="BMP3:"), PILLOW)
    t["im-rgb555.bmp"] = (convert_writes(rgb.convert("RGB"), "-define", "bmp:subtype=RGB555"),
                          PILLOW_ROUNDED)
    t["im-rgb565.bmp"] = (convert_writes(rgb.convert("RGB"), "-define", "bmp:subtype=RGB565"),
                          PILLOW_ROUNDED)
    t["im-argb4444.bmp"] = (convert_writes(rgba, "-define", "bmp:subtype=ARGB4444"), FIELDS)
    t["im-argb1555.bmp"] = (convert_writes(rgba, "-define", "bmp:subtype=ARGB1555"), FIELDS)
    # Written here.
    t["palette-1.bmp"] = (raw(bmp(W, H, 1, pack(indices(2), W, H, 1), palette=p5[:2])), PILLOW)
    t["palette-4-short.bmp"] = (raw(bmp(W, H, 4, pack(indices(5), W, H, 4), palette=p5,
                                        colours_used=5)), PILLOW)
    t["palette-8-short.bmp"] = (raw(bmp(W, H, 8, pack(indices(200), W, H, 8), palette=p200,
                                        colours_used=200)), PILLOW)
    t["top-down-24.bmp"] = (raw(bmp(W, -H, 24, pack(truecolour(rgb, 24), W, H, 24, True))), PILLOW)
    t["top-down-8.bmp"] = (raw(bmp(W, -H, 8, pack(indices(200), W, H, 8, True), palette=p200,
                                   colours_used=200)), PILLOW)
    t["top-down-565.bmp"] = (raw(bmp(W, -H, 16, pack(fields_of(rgb, (0xf800, 0x7e0, 0x1f)), W, H,
                                                     16, True),
                                     compression=3, masks=(0xf800, 0x7e0, 0x1f))), PILLOW_ROUNDED)
    t["rgb555.bmp"] = (raw(bmp(W, H, 16, pack(fields_of(rgb, (0x7c00, 0x3e0, 0x1f)), W, H, 16))),
                       PILLOW_ROUNDED)
    t["bitfields-565.bmp"] = (raw(bmp(W, H, 16, pack(fields_of(rgb, (0xf800, 0x7e0, 0x1f)), W, H,
                                                     16),
                                      compression=3, masks=(0xf800, 0x7e0, 0x1f))),
                              PILLOW_ROUNDED)
    t["bitfields-32-xbgr.bmp"] = (raw(bmp(W, H, 32, pack(fields_of(rgb, (0xff000000, 0xff0000,
                                                                         0xff00)), W, H, 32),
                                          compression=3,
                                          masks=(0xff000000, 0xff0000, 0xff00))), PILLOW)
    t["rgb32-no-alpha.bmp"] = (raw(bmp(W, H, 32, pack(truecolour(rgb, 24), W, H, 32))), PILLOW)
    t["rgb32-alpha.bmp"] = (raw(bmp(W, H, 32, pack(truecolour(rgba, 32), W, H, 32))), PILLOW)
    t["rgb32-fourth-byte-in-a-few-pixels.bmp"] = (raw(bmp(W, H, 32, pack(
        few_fourth_bytes(truecolour(rgb, 24)), W, H, 32))), PILLOW)
    t["v5-bgra.bmp"] = (raw(bmp(W, H, 32, pack(truecolour(rgba, 32), W, H, 32), header_size=124,
                                compression=3, masks=(0xff0000, 0xff00, 0xff, 0xff000000))),
                        PILLOW)
    t["v4-rgba.bmp"] = (raw(bmp(W, H, 32, pack(fields_of(rgba, (0xff, 0xff00, 0xff0000,
                                                                0xff000000)), W, H, 32),
                                header_size=108, compression=3,
                                masks=(0xff, 0xff00, 0xff0000, 0xff000000))), PILLOW)
    t["v4-alpha-all-zero.bmp"] = (raw(bmp(W, H, 32, pack(truecolour(rgb, 24), W, H, 32),
                                          header_size=108, compression=3,
                                          masks=(0xff0000, 0xff00, 0xff, 0xff000000))),
                                  ALPHA_ZERO)
    t["v5-2-10-10-10.bmp"] = (raw(bmp(W, H, 32, pack(fields_of(rgba, (
        0x3ff00000, 0xffc00, 0x3ff, 0xc0000000)), W, H, 32), header_size=124, compression=3,
        masks=(0x3ff00000, 0xffc00, 0x3ff, 0xc0000000))), FIELDS)
    t["v5-16-3-3-3-3.bmp"] = (raw(bmp(W, H, 16, pack(fields_of(rgba, (0xe00, 0x1c0, 0x38, 0x7)),
                                                       W, H, 16),
                                        header_size=124, compression=3,
                                        masks=(0xe00, 0x1c0, 0x38, 0x7))), FIELDS)
    t["alphabitfields.bmp"] = (raw(bmp(W, H, 32, pack(fields_of(rgba, (0xff00, 0xff0000,
                                                                      0xff000000, 0xff)), W, H, 32),
                                       compression=6,
                                       masks=(0xff00, 0xff0000, 0xff000000, 0xff))), FIELDS)
    t["header-52.bmp"] = (raw(bmp(W, H, 16, pack(fields_of(rgb, (0xf800, 0x7e0, 0x1f)), W, H, 16),
                                  header_size=52, compression=3,
                                  masks=(0xf800, 0x7e0, 0x1f))), FIELDS)
    t["header-56.bmp"] = (raw(bmp(W, H, 32, pack(fields_of(rgba, (0xff0000, 0xff00, 0xff,
                                                                  0xff000000)), W, H, 32),
                                  header_size=56, compression=3,
                                  masks=(0xff0000, 0xff00, 0xff, 0xff000000))), FIELDS)
    t["os2-core-8.bmp"] = (raw(bmp(W, H, 8, pack(indices(200), W, H, 8), header_size=12,
                                   palette=p200 + [(0, 0, 0)] * 56)), PILLOW)
    t["os2-core-1.bmp"] = (raw(bmp(W, H, 1, pack(indices(2), W, H, 1), header_size=12,
                                   palette=p5[:2])), PILLOW)
    t["os2-64-4.bmp"] = (raw(bmp(W, H, 4, pack(indices(16), W, H, 4), header_size=64,
                                 palette=p16)), PILLOW)
    t["os2-64-rle8.bmp"] = (raw(bmp(W, H, 8, rle_rows(W, H, 8, p16).data, header_size=64,
                                    compression=1, palette=p16, colours_used=16)), PILLOW)
    t["os2-16-24.bmp"] = (raw(bmp(W, H, 24, pack(truecolour(rgb, 24), W, H, 24), header_size=16)),
                          WRITTEN, list(rgb.getdata()))
    t["os2-36-8.bmp"] = (raw(bmp(W, H, 8, pack(indices(200), W, H, 8), header_size=36,
                                 colours_used=200, palette=p200)), WRITTEN,
                         [p200[i] + (255,) for i in indices(200)])
    r = rle_rows(W, H, 8, p200)
    t["rle8-full.bmp"] = (raw(r.file()), PILLOW)
    r = rle_rows(W, H, 4, p16)
    t["rle4-full.bmp"] = (raw(r.file()), PILLOW)
    r = rle_rows(W, H, 8, p200, gaps=True)
    t["rle8-gaps.bmp"] = (raw(r.file()), RLE_GAPS, r.pixels)
    r = rle_rows(W, H, 4, p16, gaps=True)
    t["rle4-gaps.bmp"] = (raw(r.file()), RLE_GAPS, r.pixels)
    r = rle_rows(W, H, 8, p200, gaps=True, early_end=True)
    t["rle8-early-end.bmp"] = (raw(r.file()), WRITTEN, r.pixels)
    r = rle_rows(W, H, 8, p200, deltas=True, odd=True)
    t["rle8-deltas.bmp"] = (raw(r.file()), WRITTEN, r.pixels)
    r = rle_rows(W, H, 4, p16, deltas=True, odd=True)
    t["rle4-deltas-odd.bmp"] = (raw(r.file()), WRITTEN, r.pixels)
    return t


# ---- Reading ------------------------------------------------------------------

def fields_reference(data):
    """The pixels of a bit-field BMP, each field scaled by the rounding rule;
    an alpha field whose values are all 0 leaves the picture opaque."""
    offset, size = struct.unpack_from("<II", data, 10)
    w, h, _, bits, compression = struct.unpack_from("<iiHHI", data, 18)
    if size == 40:
        masks = list(struct.unpack_from("<%dI" % (4 if compression == 6 else 3), data, 54))
    else:
        masks = list(struct.unpack_from("<III", data, 54)) + (
            [struct.unpack_from("<I", data, 66)[0]] if size >= 56 else [])
    masks += [0] * (4 - len(masks))
    stride = (w * bits + 31) // 32 * 4
    rows = abs(h)
    values = []
    for y in range(rows):
        at = offset + (y if h < 0 else rows - 1 - y) * stride
        values += [int.from_bytes(data[at + x * bits // 8:at + (x + 1) * bits // 8], "little")
                   for x in range(w)]

    def scale(v, m):
        shift = (m & -m).bit_length() - 1
        top = m >> shift
        return (((v & m) >> shift) * 255 + top // 2) // top

    use_alpha = masks[3] and any(v & masks[3] for v in values)
    return [tuple(scale(v, m) if m else 0 for m in masks[:3]) +
            ((scale(v, masks[3]) if use_alpha else 255),) for v in values]


def fourth_bytes(data):
    """The fourth byte of every pixel of a 32-bit BI_RGB file."""
    offset = struct.unpack_from("<I", data, 10)[0]
    return data[offset + 3::4]


def unround_table(width):
    top = (1 << width) - 1
    return {v * 255 // top: (v * 255 + top // 2) // top for v in range(top + 1)}


class BmpReaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.table = table()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def ours(self, path):
        out = path + ".rgba"
        subprocess.run([DUMP_DECODED, path, out], check=True)
        with open(out, "rb") as f:
            data = f.read()
        head, pixels = data.split(b"\n", 1)
        w, h = map(int, head.split())
        return w, h, [tuple(pixels[i:i + 4]) for i in range(0, len(pixels), 4)]

    def pillow(self, path):
        with Image.open(path) as im:
            self.assertEqual(im.format, "BMP")
            rgba = im.convert("RGBA")
            return rgba.size, list(rgba.getdata())

    def reference(self, path, kind, written):
        with open(path, "rb") as f:
            data = f.read()
        if kind == WRITTEN:
            return written
        if kind == FIELDS:
            return fields_reference(data)
        _, pillow = self.pillow(path)
        if kind == PILLOW:
            return pillow
        if kind == ALPHA_ZERO:
            self.assertEqual({p[3] for p in pillow}, {0}, "Pillow no longer reads alpha 0")
            return [p[:3] + (255,) for p in pillow]
        if kind == PILLOW_ROUNDED:
            masks = fields_masks(data)
            tables = [unround_table(bin(m).count("1")) for m in masks]
            return [tuple(t[c] for t, c in zip(tables, p[:3])) + (255,) for p in pillow]
        if kind == RLE_GAPS:
            return [CLEAR if w == CLEAR else p for p, w in zip(pillow, written)]
        raise AssertionError(kind)

    def test_every_variant_decodes_as_its_reference(self):
        for name, (write, kind, *written) in self.table.items():
            with self.subTest(name=name, reference=kind):
                path = os.path.join(self.dir.name, name)
                write(path)
                w, h, ours = self.ours(path)
                self.assertEqual((w, h), (W, H))
                want = self.reference(path, kind, written[0] if written else None)
                self.assertEqual(len(ours), len(want))
                wrong = [(i % w, i // w, o, r) for i, (o, r) in enumerate(zip(ours, want))
                         if o != r]
                self.assertEqual(wrong[:5], [], f"{len(wrong)} pixels differ")

    def test_the_fourth_byte_of_bi_rgb_is_not_alpha_and_an_alpha_mask_is(self):
        # Without Pillow: files whose fourth bytes are non-zero somewhere are
        # opaque; the same pixels under a V5 header's alpha mask keep it.
        for name in ("pillow-RGBA.bmp", "im-bmp3-32-alpha.bmp", "rgb32-alpha.bmp",
                     "rgb32-fourth-byte-in-a-few-pixels.bmp"):
            with self.subTest(name=name):
                path = os.path.join(self.dir.name, "fourth-" + name)
                self.table[name][0](path)
                with open(path, "rb") as f:
                    self.assertTrue(any(fourth_bytes(f.read())))
                self.assertEqual({p[3] for p in self.ours(path)[2]}, {255})
        path = os.path.join(self.dir.name, "fourth-v5-bgra.bmp")
        self.table["v5-bgra.bmp"][0](path)
        self.assertEqual(self.ours(path)[2], list(picture(alpha=True).getdata()))

    def test_the_writer_here_agrees_with_pillow_where_pillow_reads_its_files(self):
        # The WRITTEN pictures are only a reference if the writer is right: its
        # RLE without deltas and its palettes are read by Pillow as written.
        p200 = palette_colours(200)
        r = rle_rows(W, H, 8, p200)
        path = os.path.join(self.dir.name, "check-rle8.bmp")
        raw(r.file())(path)
        self.assertEqual(self.pillow(path)[1], r.pixels)
        r = rle_rows(W, H, 4, palette_colours(16))
        raw(r.file())(path)
        self.assertEqual(self.pillow(path)[1], r.pixels)


def fields_masks(data):
    """The red, green and blue masks of a 16-bit file: 5-5-5 for BI_RGB."""
    compression = struct.unpack_from("<I", data, 30)[0]
    if compression == 0:
        return (0x7c00, 0x3e0, 0x1f)
    return struct.unpack_from("<III", data, 54)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
