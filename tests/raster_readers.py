#!/usr/bin/python3
"""TGA, PNM/PAM and QOI files decoded by us (dump_decoded) and compared
exactly with an independent reader.

Usage: raster_readers.py DUMP_DECODED

TGA and PNM files are written by ImageMagick's `convert`, Pillow and netpbm,
in each variant they make; the reference is ImageMagick's decoding of the
file (checked against Pillow's where Pillow reads it). The variants no tool
here writes (15- and 16-bit pixels and colour maps, right-to-left rows,
bottom-up RLE crossing rows, TGA 2.0 attributes types) are written by the
writer here, and the reference is the picture put in, which ImageMagick reads
back where it reads the variant. QOI has no reader here: its files come from
the encoder here, written after the format's description, and a round trip of
varied pictures must give them back, every chunk kind being used.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

DUMP_DECODED = None  # set by main
W, H = 23, 13


def picture(alpha=False, w=W, h=H, flat_runs=False):
    """RGBA whose neighbours mostly differ; with flat_runs, stretches of equal
    pixels too; with alpha, a ramp that includes 0 and 255."""
    data = []
    for y in range(h):
        for x in range(w):
            if flat_runs and (x // 4 + y) % 3 == 0:
                data.append((10, 200, 30, 255 if not alpha else 128))
                continue
            a = (x * 23 + y * 5) % 256 if alpha and (x + y) % 4 else 255
            data.append(((x * 255) // w, (y * 255) // h, (x * 7 + y * 13) % 256, a))
    im = Image.new("RGBA", (w, h))
    im.putdata(data)
    return im


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def ours(self, path):
        out = self.path("dump")
        r = subprocess.run([DUMP_DECODED, path, out], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            data = f.read()
        head, pixels = data.split(b"\n", 1)
        w, h = map(int, head.split())
        return w, h, pixels

    def magick(self, path, maxval=255):
        """ImageMagick's RGBA, its rows as the file's orientation puts them
        (it keeps TGA's as a tag). Its own narrowing to 8 bits is not
        round(v * 255 / maxval): the file's sample v is found back from its
        16-bit value, round(v * 65535 / maxval), and scaled so."""
        r = subprocess.run(["convert", path, "-auto-orient", "-depth", "16", "-endian", "MSB", "rgba:-"],
                           capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        q = struct.unpack(f">{len(r.stdout) // 2}H", r.stdout)
        v = ((2 * x * maxval + 65535) // (2 * 65535) for x in q)
        return bytes((2 * x * 255 + maxval) // (2 * maxval) for x in v)

    def assert_same(self, got, want, w, what):
        if got == want:
            return
        for i in range(0, min(len(got), len(want)), 4):
            if got[i:i + 4] != want[i:i + 4]:
                self.fail(f"{what}: pixel ({i // 4 % w}, {i // 4 // w}) is {tuple(got[i:i + 4])},"
                          f" not {tuple(want[i:i + 4])}")
        self.fail(f"{what}: {len(got)} bytes, not {len(want)}")

    def check_against_magick(self, path, what, also_pillow=True, maxval=255, magick=True):
        w, h, got = self.ours(path)
        if magick:  # ImageMagick reads 16-bit grey and alpha TGA as 15-bit colour
            self.assert_same(got, self.magick(path, maxval), w, what + " (ImageMagick)")
        if also_pillow:
            self.assert_same(got, Image.open(path).convert("RGBA").tobytes(), w, what + " (Pillow)")


class Tga(Base):
    def test_files_of_imagemagick_and_pillow(self):
        src = self.path("src.png")
        for alpha in (False, True):
            picture(alpha, flat_runs=True).save(src)
            for options in ([], ["-compress", "RLE"], ["-type", "Palette"],
                            ["-type", "Grayscale"], ["-compress", "RLE", "-type", "Palette"],
                            ["-compress", "RLE", "-type", "Grayscale"], ["-flip"],
                            ["-orient", "bottom-left"], ["-alpha", "off"]):
                out = self.path("im.tga")
                subprocess.run(["convert", src, *options, out], check=True)
                self.check_against_magick(out, f"convert {options} alpha={alpha}")
            for mode in ("RGB", "RGBA", "L", "LA", "P"):
                for rle in (False, True):
                    for orientation in (1, -1):
                        out = self.path("pil.tga")
                        im = picture(alpha, flat_runs=True).convert(mode)
                        im.save(out, compression="tga_rle" if rle else None,
                                orientation=orientation)
                        self.check_against_magick(out, f"Pillow {mode} rle={rle} {orientation}",
                                                  magick=mode != "LA")

    def write(self, im, type_, depth, map_bits=0, top_down=True, right_to_left=False,
              alpha_bits=None, attributes=None):
        """A TGA of `im` (RGBA), colour-mapped ones indexing a map of every
        distinct colour."""
        w, h = im.size
        px = list(im.getdata())
        mapped, grey, rle = type_ & 7 == 1, type_ & 7 == 3, type_ >= 9
        colours = sorted(set(px)) if mapped else []
        if alpha_bits is None:
            alpha_bits = 8 if depth == 32 or (grey and depth == 16) else 1 if depth == 16 else 0
        if mapped and map_bits in (16, 32):
            alpha_bits = 8 if map_bits == 32 else 1
        descriptor = alpha_bits | (0x10 if right_to_left else 0) | (0x20 if top_down else 0)
        out = struct.pack("<BBBHHBHHHHBB", 0, 1 if mapped else 0, type_, 0, len(colours),
                          map_bits if mapped else 0, 0, 0, w, h, depth, descriptor)

        def sixteen(c):
            v = (c[0] >> 3) << 10 | (c[1] >> 3) << 5 | c[2] >> 3 | (0x8000 if c[3] >= 128 else 0)
            return struct.pack("<H", v)

        def entry(c, bits):
            if bits in (15, 16):
                return sixteen(c)
            return bytes((c[2], c[1], c[0])) + (bytes((c[3],)) if bits == 32 else b"")

        out += b"".join(entry(c, map_bits) for c in colours)
        index = {c: i for i, c in enumerate(colours)}
        rows = range(h) if top_down else range(h - 1, -1, -1)
        stored = []
        for y in rows:
            xs = range(w - 1, -1, -1) if right_to_left else range(w)
            for x in xs:
                c = px[y * w + x]
                if mapped:
                    stored.append(struct.pack("<B" if depth == 8 else "<H", index[c]))
                elif grey:
                    stored.append(bytes((c[0],)) + (bytes((c[3],)) if depth == 16 else b""))
                else:
                    stored.append(entry(c, depth))
        if rle:
            data, i = b"", 0
            while i < len(stored):  # runs of up to 128, literals of up to 3, across rows
                n = 1
                while i + n < len(stored) and n < 128 and stored[i + n] == stored[i]:
                    n += 1
                if n > 1:
                    data += bytes((0x80 | (n - 1),)) + stored[i]
                else:
                    n = min(3, len(stored) - i)
                    data += bytes((n - 1,)) + b"".join(stored[i:i + n])
                i += n
        else:
            data = b"".join(stored)
        out += data
        if attributes is not None:
            extension = len(out)
            area = bytearray(495)
            area[0:2] = struct.pack("<H", 495)
            area[494] = attributes
            out += bytes(area) + struct.pack("<II", extension, 0) + b"TRUEVISION-XFILE.\0"
        return out

    def expected(self, im, depth, grey=False, map_bits=0, alpha=True):
        """The picture as the file holds it: 5-bit channels rounded, 1-bit
        alpha, grey from red."""
        out = []
        for c in im.getdata():
            r, g, b, a = c
            bits = map_bits or depth
            if grey:
                r = g = b = c[0]
                a = a if depth == 16 else 255
            elif bits in (15, 16):
                r, g, b = (((v >> 3) * 255 + 15) // 31 for v in (r, g, b))
                a = 255 if a >= 128 else 0
            elif bits == 24:
                a = 255
            out.append((r, g, b, a if alpha else 255))
        return b"".join(bytes(p) for p in out)

    def test_variants_of_the_writer_here(self):
        opaque = Image.new("RGBA", (W, H))
        opaque.putdata([(p[0], p[1], p[2], 255) for p in picture(flat_runs=True).getdata()])
        seen_by_magick = 0
        for type_ in (1, 2, 3, 9, 10, 11):
            for depth in {1: (8, 16), 2: (15, 16, 24, 32), 3: (8, 16)}[type_ & 7]:
                for map_bits in ((15, 16, 24, 32) if type_ & 7 == 1 else (0,)):
                    for top_down, rtl in ((True, False), (False, False), (True, True),
                                          (False, True)):
                        alpha = depth == 32 or map_bits == 32 or (depth == 16 and type_ & 7 != 1) \
                            or map_bits == 16
                        im = picture(alpha, flat_runs=True) if alpha else opaque
                        if map_bits and map_bits <= 16:  # few enough colours for the map
                            im = im.quantize(200).convert("RGBA") if not alpha else im
                        what = f"type {type_} depth {depth} map {map_bits} top {top_down} rtl {rtl}"
                        path = self.path("w.tga")
                        with open(path, "wb") as f:
                            f.write(self.write(im, type_, depth, map_bits, top_down, rtl))
                        w, h, got = self.ours(path)
                        want = self.expected(im, depth, type_ & 7 == 3, map_bits)
                        self.assert_same(got, want, w, what)
                        # ImageMagick reads 16-bit grey and alpha as 15-bit colour
                        if not rtl and depth != 15 and map_bits not in (15, 16) and \
                                depth != 16:
                            self.assert_same(got, self.magick(path), w, what + " (ImageMagick)")
                            seen_by_magick += 1
        self.assertGreaterEqual(seen_by_magick, 20)

    def test_alpha_as_the_attributes_say(self):
        im = picture(True)
        zero = Image.new("RGBA", (W, H))
        zero.putdata([(p[0], p[1], p[2], 0) for p in im.getdata()])
        path = self.path("a.tga")
        rgb = lambda pic: b"".join(bytes((p[0], p[1], p[2], 255)) for p in pic.getdata())
        premultiplied = Image.new("RGBA", (W, H))
        premultiplied.putdata([tuple((v * p[3] + 127) // 255 for v in p[:3]) + (p[3],)
                               for p in im.getdata()])
        straight = lambda p: tuple(min(255, (v * 255 + p[3] // 2) // p[3]) if p[3] else 0
                                   for v in p[:3]) + (p[3],)
        cases = [
            (im, 32, None, im.tobytes()),  # no extension area: the channel is alpha
            (zero, 32, None, rgb(zero)),  # all zero, no extension area: opaque
            (zero, 32, 3, zero.tobytes()),  # all zero, but said to be alpha
            (im, 32, 0, rgb(im)),
            (im, 32, 1, rgb(im)),
            (im, 32, 2, rgb(im)),
            (premultiplied, 32, 4,
             b"".join(bytes(straight(p)) for p in premultiplied.getdata())),
        ]
        for pic, depth, attributes, want in cases:
            with open(path, "wb") as f:
                f.write(self.write(pic, 2, depth, attributes=attributes))
            w, h, got = self.ours(path)
            self.assert_same(got, want, w, f"attributes {attributes}")


def maxval_of(path):
    """A PNM or PAM file's maxval (1 for PBM)."""
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:2] == b"P7":
        return int(data.split(b"MAXVAL", 1)[1].split()[0])
    if data[1:2] in b"14":
        return 1
    words = []
    for line in data[2:].split(b"\n"):
        words += line.split(b"#", 1)[0].split()
        if len(words) >= 3:
            return int(words[2])
    raise ValueError(path)


class Pnm(Base):
    def check_against_magick(self, path, what, also_pillow=True):
        # Pillow 9.4 clips 16-bit samples rather than scaling them
        maxval = maxval_of(path)
        super().check_against_magick(path, what, also_pillow and maxval < 256, maxval)

    def netpbm(self, path):
        """netpbm's RGBA of a PAM: pamdepth to maxval 255, then its samples."""
        r = subprocess.run(["pamdepth", "255", path], capture_output=True, check=True).stdout
        header, raw = r.split(b"ENDHDR\n", 1)
        depth = int(header.split(b"DEPTH", 1)[1].split()[0])
        out = bytearray()
        for i in range(0, len(raw), depth):
            s = raw[i:i + depth]
            rgb = s[:3] if depth >= 3 else s[:1] * 3
            out += rgb + (s[depth - 1:depth] if depth in (2, 4) else b"\xff")
        return bytes(out)

    def test_files_of_imagemagick_pillow_and_netpbm(self):
        src = self.path("src.png")
        picture(True).save(src)
        for kind in ("PBM", "PGM", "PPM", "PNM", "PAM"):
            for options in ([], ["-compress", "none"], ["-depth", "16"],
                            ["-depth", "16", "-compress", "none"], ["-alpha", "off"],
                            ["-type", "Grayscale"], ["-type", "GrayscaleAlpha"],
                            ["-type", "Bilevel"]):
                out = self.path("im.pnm")
                subprocess.run(["convert", src, *options, f"{kind}:{out}"], check=True)
                self.check_against_magick(out, f"{kind} {options}", also_pillow=kind != "PAM")
        for mode in ("1", "L", "RGB"):
            out = self.path("pil.pnm")
            picture().convert(mode).save(out, "PPM")
            self.check_against_magick(out, f"Pillow {mode}")
        ppm = self.path("net.ppm")
        picture().convert("RGB").save(ppm)
        for tool in (["pnmtoplainpnm"], ["pamdepth", "1000"], ["pamdepth", "7"],
                     ["pamdepth", "65535"], ["pamdepth", "300"], ["ppmtopgm"], ["pamtopam"],
                     ["pgmtopbm"]):
            out = self.path("net.pnm")
            src_of = self.path("net.pgm") if tool == ["pgmtopbm"] else ppm
            if tool == ["pgmtopbm"]:
                with open(src_of, "wb") as f:
                    f.write(subprocess.run(["ppmtopgm", ppm], capture_output=True, check=True).stdout)
            with open(src_of, "rb") as given, open(out, "wb") as f:
                subprocess.run(tool, stdin=given, stdout=f, check=True)
            self.check_against_magick(out, f"netpbm {tool}", also_pillow=False)

    def test_maxvals_round_exactly(self):
        """Each sample of each maxval, scaled as round(v * 255 / maxval)."""
        for maxval in (1, 2, 3, 7, 100, 254, 255, 256, 1000, 4095, 65534, 65535):
            values = sorted({min(maxval, v * maxval // 299) for v in range(300)})
            width = len(values)
            sample_bytes = 2 if maxval > 255 else 1
            raw = b"".join(v.to_bytes(sample_bytes, "big") for v in values)
            path = self.path("m.pgm")
            with open(path, "wb") as f:
                f.write(b"P5 %d 1 %d\n" % (width, maxval) + raw)
            w, h, got = self.ours(path)
            want = b"".join(bytes((((2 * v * 255 + maxval) // (2 * maxval)),) * 3 + (255,))
                            for v in values)
            self.assert_same(got, want, w, f"maxval {maxval}")

    def test_pam_tuple_types(self):
        for tuple_type, depth, maxval in (("BLACKANDWHITE", 1, 1), ("GRAYSCALE", 1, 255),
                                          ("RGB", 3, 65535), ("BLACKANDWHITE_ALPHA", 2, 1),
                                          ("GRAYSCALE_ALPHA", 2, 1000), ("RGB_ALPHA", 4, 255),
                                          ("", 4, 255)):
            samples = [(x * 7 + y * 3 + c * 5) % (maxval + 1) if maxval < 300 else
                       (x * 2777 + y * 997 + c * 5) % (maxval + 1)
                       for y in range(H) for x in range(W) for c in range(depth)]
            raw = b"".join(v.to_bytes(2 if maxval > 255 else 1, "big") for v in samples)
            header = b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\n" % (W, H, depth, maxval)
            if tuple_type:
                header += b"TUPLTYPE " + tuple_type.encode() + b"\n"
            path = self.path("t.pam")
            with open(path, "wb") as f:
                f.write(header + b"ENDHDR\n" + raw)
            # ImageMagick 6.9.11 reads alpha at maxvals other than 255 and 65535 wrong
            w, h, got = self.ours(path)
            self.assert_same(got, self.netpbm(path), w, f"PAM {tuple_type or 'by depth'}")


def qoi_encode(im, channels):
    """QOI after the format's description."""
    w, h = im.size
    out = bytearray(b"qoif" + struct.pack(">IIBB", w, h, channels, 0))
    index = [(0, 0, 0, 0)] * 64
    prev = (0, 0, 0, 255)
    run = 0
    px_all = [p if channels == 4 else p[:3] + (255,) for p in im.getdata()]
    for i, px in enumerate(px_all):
        if px == prev:
            run += 1
            if run == 62 or i == len(px_all) - 1:
                out.append(0xC0 | (run - 1))
                run = 0
            continue
        if run:
            out.append(0xC0 | (run - 1))
            run = 0
        h_ = (px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64
        if index[h_] == px:
            out.append(h_)
        else:
            index[h_] = px
            if px[3] == prev[3]:
                d = [((px[c] - prev[c] + 128) & 255) - 128 for c in range(3)]
                dr_dg, db_dg = d[0] - d[1], d[2] - d[1]
                if all(-2 <= v <= 1 for v in d):
                    out.append(0x40 | (d[0] + 2) << 4 | (d[1] + 2) << 2 | (d[2] + 2))
                elif -32 <= d[1] <= 31 and -8 <= dr_dg <= 7 and -8 <= db_dg <= 7:
                    out += bytes((0x80 | (d[1] + 32), (dr_dg + 8) << 4 | (db_dg + 8)))
                else:
                    out += bytes((0xFE,) + px[:3])
            else:
                out += bytes((0xFF,) + px)
        prev = px
    return bytes(out) + b"\0" * 7 + b"\1"


class Qoi(Base):
    def test_round_trips(self):
        """Varied pictures, with every chunk kind used across them."""
        kinds = set()
        smooth = Image.new("RGBA", (W, H))
        smooth.putdata([(x * 3, y * 2 + x, 100 - x, 255) for y in range(H) for x in range(W)])
        noisy = Image.effect_noise((W, H), 90).convert("RGBA")
        for im, channels in ((picture(True, flat_runs=True), 4), (picture(flat_runs=True), 3),
                             (smooth, 3), (smooth, 4), (noisy, 4),
                             (Image.new("RGBA", (200, 3), (9, 9, 9, 9)), 4),
                             (picture(True, 1, 1), 4), (picture(True, 300, 2), 4)):
            data = qoi_encode(im, channels)
            kinds |= op_kinds(data)
            path = self.path("q.qoi")
            with open(path, "wb") as f:
                f.write(data)
            w, h, got = self.ours(path)
            self.assertEqual((w, h), im.size)
            want = im.tobytes() if channels == 4 else im.convert("RGB").convert("RGBA").tobytes()
            self.assert_same(got, want, w, f"{im.size} {channels} channels")
        self.assertEqual(kinds, {"INDEX", "DIFF", "LUMA", "RUN", "RGB", "RGBA"})

    def test_hand_made_stream(self):
        """Each chunk kind once, its pixel worked out by hand."""
        stream = bytes((
            0xFE, 100, 50, 25,        # RGB: (100, 50, 25, 255)
            0x40 | 3 << 4 | 0 << 2 | 2,  # DIFF +1 -2 +0: (101, 48, 25, 255)
            0x80 | 40, 0x0F << 4 | 0,    # LUMA dg +8, dr-dg +7, db-dg -8: (116, 56, 25)
            0xFF, 1, 2, 3, 4,        # RGBA
            0xC0 | 1,                # RUN of 2
            10,                      # INDEX of (100, 50, 25, 255): 3530 % 64
        ))
        data = b"qoif" + struct.pack(">IIBB", 7, 1, 4, 1) + stream + b"\0" * 7 + b"\1"
        path = self.path("h.qoi")
        with open(path, "wb") as f:
            f.write(data)
        w, h, got = self.ours(path)
        want = [(100, 50, 25, 255), (101, 48, 25, 255), (116, 56, 25, 255), (1, 2, 3, 4),
                (1, 2, 3, 4), (1, 2, 3, 4), (100, 50, 25, 255)]
        self.assert_same(got, b"".join(bytes(p) for p in want), w, "hand-made")


def op_kinds(data):
    kinds, i, end = set(), 14, len(data) - 8
    while i < end:
        b = data[i]
        if b == 0xFE:
            kinds.add("RGB"); i += 4
        elif b == 0xFF:
            kinds.add("RGBA"); i += 5
        else:
            kinds.add(("INDEX", "DIFF", "LUMA", "RUN")[b >> 6]); i += 2 if b >> 6 == 2 else 1
    return kinds


if __name__ == "__main__":
    DUMP_DECODED = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=1)
