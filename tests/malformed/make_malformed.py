#!/usr/bin/python3
"""Writes the malformed input files of this folder (run from anywhere).

Each is a small valid file (made here with zlib, or with Pillow for JPEG,
GIF and WebP) broken in one way; messages.tsv says how the tool must refuse
each. The files are committed, so this script is only needed to change them.
"""
import gzip
import io
import os
import struct
import zlib

from PIL import Image

here = os.path.dirname(os.path.abspath(__file__))


def put(name, data):
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def ihdr(width, height, depth=8, colour=6, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))


SIGNATURE = b"\x89PNG\r\n\x1a\n"
W, H = 6, 4
rows = b"".join(b"\x00" + bytes((x * 40 + y * 7) % 256 for x in range(W * 4)) for y in range(H))
stream = zlib.compress(rows, 9)
text = chunk(b"tEXt", b"Comment\x00malformed on purpose")
parts = [SIGNATURE, ihdr(W, H), text, chunk(b"IDAT", stream[:20]), chunk(b"IDAT", stream[20:]),
         chunk(b"IEND", b"")]
png = b"".join(parts)

# Cut at each chunk boundary, and inside the signature, a chunk and IEND.
names = ["signature", "ihdr", "text", "first-idat", "second-idat"]
offset = 0
for name, part in zip(names, parts):
    offset += len(part)
    put(f"png-cut-after-{name}.png", png[:offset])
put("png-cut-inside-signature.png", png[:5])
put("png-cut-inside-idat.png", png[:len(b"".join(parts[:4])) + 10])
put("png-cut-inside-iend.png", png[:-2])

# Broken checksums and zlib data.
bad_crc = bytearray(png)
bad_crc[len(b"".join(parts[:3])) + 8] ^= 0x40  # first byte of the first IDAT's data
put("png-bad-crc.png", bytes(bad_crc))


def with_stream(data, width=W, height=H, colour=6, depth=8, extra=b""):
    return SIGNATURE + ihdr(width, height, depth, colour) + extra + chunk(b"IDAT", data) + \
        chunk(b"IEND", b"")


put("png-bad-zlib-header.png", with_stream(b"\x79" + stream[1:]))
broken = bytearray(stream)
broken[2] = 0xFF  # a block type of 3, which deflate reserves
put("png-bad-deflate-data.png", with_stream(bytes(broken)))
put("png-bad-adler32.png", with_stream(stream[:-1] + bytes([stream[-1] ^ 1])))
put("png-short-image-data.png", with_stream(zlib.compress(rows[:-5], 9)))

# Decompression bombs: a header claiming far more than a few hundred bytes
# can hold.
flat = zlib.compress(b"\x00" * 400000, 9)
put("png-bomb-100000x100000.png", with_stream(flat, 100000, 100000))
put("png-bomb-8000x8000.png", with_stream(flat, 8000, 8000))

put("png-zero-width.png", with_stream(stream, 0, H))

# Palette index 5 in a palette of 4 entries.
palette = chunk(b"PLTE", bytes([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255]))
indices = b"".join(b"\x00" + bytes([0, 1, 2, 5 if y == 2 else 3]) for y in range(3))
put("png-palette-index-out-of-range.png",
    with_stream(zlib.compress(indices), 4, 3, colour=3, extra=palette))


def pillow(image, fmt, **options):
    out = io.BytesIO()
    image.save(out, fmt, **options)
    return out.getvalue()


photo = Image.new("RGB", (64, 48))
photo.putdata([((x * 4) % 256, (y * 5) % 256, (x * y) % 256) for y in range(48) for x in range(64)])
jpeg = pillow(photo, "JPEG", quality=90)
scan = jpeg.index(b"\xff\xda")
put("jpeg-ends-mid-scan.jpg", jpeg[:scan + (len(jpeg) - scan) // 2])
put("jpeg-ends-before-scan.jpg", jpeg[:scan])

# A GIF with a screen and a palette but no image: the trailer follows the
# header.
gif = pillow(photo.convert("P"), "GIF")
put("gif-no-image.gif", gif[:13 + 3 * 256] + b"\x3b")
put("gif-cut-in-image.gif", gif[:len(gif) * 2 // 3])


def image_descriptor(data):
    """Offset of the first image descriptor, walking the blocks before it."""
    flags = data[10]
    pos = 13 + (3 << ((flags & 7) + 1) if flags & 0x80 else 0)
    while data[pos] == 0x21:  # extensions: label, then sub-blocks
        pos += 2
        while data[pos]:
            pos += data[pos] + 1
        pos += 1
    assert data[pos] == 0x2C
    return pos


# A frame of 8000 x 8000 pixels in a few hundred bytes: more than LZW codes
# can describe.
bomb = bytearray(gif)
bomb[6:10] = struct.pack("<HH", 8000, 8000)
at = image_descriptor(bomb)
bomb[at + 5:at + 9] = struct.pack("<HH", 8000, 8000)
put("gif-bomb-frame-8000x8000.gif", bytes(bomb[:at + 10 + 200]) + b"\x00\x3b")

webp = pillow(photo, "WEBP", quality=80)
lying = bytearray(webp)
lying[4:8] = struct.pack("<I", len(webp) * 4)
put("webp-lying-riff-size.webp", bytes(lying))
put("webp-cut-in-image.webp", webp[:len(webp) * 2 // 3])

put("empty.png", b"")
put("text.png", b"just some words\n")

# SVG: markup that is not an SVG document, and SVG documents broken in one
# way each.
NS = 'xmlns="http://www.w3.org/2000/svg"'
square = (f'<svg {NS} width="16" height="16">\n  <rect x="2" y="2" width="12" height="12" '
          'fill="#36c"/>\n  <circle cx="8" cy="8" r="3" fill="#fff"/>\n</svg>\n').encode()
put("svg-html.svg", b"<!DOCTYPE html>\n<html><body>" + square + b"</body></html>\n")
put("svg-other-root.xml", b'<?xml version="1.0"?>\n<note><to>everyone</to></note>\n')
put("svg-other-namespace.svg", square.replace(b"http://www.w3.org/2000/svg",
                                              b"http://example.com/not-svg"))
put("svg-cut-in-root-tag.svg", square[:square.index(b'height')])
put("svg-cut-short.svg", square[:square.index(b"<circle")])
put("svg-broken-xml.svg", square.replace(b"</svg>", b"</g>"))
put("svg-zero-width.svg", square.replace(b'width="16"', b'width="0"', 1))
put("svg-no-size-draws-nothing.svg", f'<svg {NS}><g/></svg>\n'.encode())
put("svgz-cut-short.svgz", gzip.compress(square, mtime=0)[:-20])
put("svgz-not-svg.svgz", gzip.compress(b"just some words\n", mtime=0))
# 40 MiB of comment after the root tag, in 40 KiB of gzip: refused at the
# limit, without inflating the rest.
put("svgz-bomb-40MiB.svgz",
    gzip.compress(f"<svg {NS}><!--".encode() + b" " * (40 << 20) + b"--></svg>", mtime=0))

# ICO and CUR: directories that lie, and entries broken in one way each.


def ico(entries, kind=1, count=None):
    """An icon of (data, width) entries laid out after the directory, each
    with its true offset and byte count."""
    head = struct.pack("<HHH", 0, kind, len(entries) if count is None else count)
    offset = 6 + 16 * len(entries)
    directory = body = b""
    for data, width in entries:
        directory += struct.pack("<BBBBHHII", width % 256, width % 256, 0, 0, 1, 32, len(data),
                                 offset)
        offset += len(data)
        body += data
    return head + directory + body


def icon_dib(side, bits=32):
    """A DIB of `side` px at 32 or 24 bits: header, pixels and AND mask."""
    stride = (side * bits + 31) // 32 * 4
    header = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, bits, 0, stride * side, 0, 0, 0, 0)
    pixels = b"".join(bytes((x * 9 + y * bits) % 256 for x in range(stride)) for y in range(side))
    return header + pixels + b"\x00" * ((side + 31) // 32 * 4 * side)


tiny = with_stream(stream)  # the 6 x 4 PNG
put("ico-no-entries.ico", struct.pack("<HHH", 0, 1, 0))
# Says 65,535 entries, which would take a directory of 1 MiB.
put("ico-65535-entries.ico", ico([(tiny, 6)], count=65535))
outside = bytearray(ico([(tiny, 6), (icon_dib(16), 16), (tiny, 6)]))
for i in range(3):
    struct.pack_into("<I", outside, 6 + 16 * i + 12, len(outside) + 1000 * i)
put("ico-offset-outside.ico", bytes(outside))
past = bytearray(ico([(tiny, 6)]))
struct.pack_into("<I", past, 6 + 8, len(tiny) + 1)
put("ico-byte-count-past-end.ico", bytes(past))
put("ico-huge-png-entry.ico", ico([(with_stream(flat, 100000, 100000), 0)]))
put("ico-png-bomb-entry.ico", ico([(with_stream(flat, 8000, 8000), 0)]))
put("ico-zero-width-entry.ico", ico([(with_stream(stream, 0, H), 0)]))
# The larger entry, chosen for the sizes the icon lacks, with a broken CRC.
bad_entry = bytearray(with_stream(stream, 6, 4))
bad_entry[33 + 8 + 2] ^= 0x40
put("ico-chosen-entry-bad-crc.ico", ico([(icon_dib(2), 2), (bytes(bad_entry), 6)]))
# A 16 px DIB whose pixels end halfway.
put("ico-dib-cut-short.ico", ico([(icon_dib(16, 24)[:40 + 16 * 48 // 2], 16)]))
# An icon inside an icon: not a PNG, so read as a DIB, whose header it is not.
put("ico-inside-ico.ico", ico([(ico([(tiny, 6)]), 6)]))
# A cursor of no entries begins as an uncompressed TGA does: not taken for one.
put("cur-no-entries.cur", struct.pack("<HHH", 0, 2, 0))
lost = bytearray(ico([(icon_dib(4), 4)], kind=2))
struct.pack_into("<I", lost, 6 + 12, 0x7FFFFFFF)
put("cur-offset-outside.cur", bytes(lost))

# BMP: files that lie about their size, bombs, and pixels broken in one way each.


def bmp(width, height, bits, pixels, compression=0, palette=b"", masks=b"", offset=None):
    """A BMP file with a 40-byte header; `offset` overrides the pixel data's."""
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, len(pixels), 0, 0,
                         len(palette) // 4, 0) + masks
    start = 14 + len(header) + len(palette) if offset is None else offset
    return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(palette) + len(pixels), 0, 0,
                               start) + header + palette + pixels


grey4 = b"".join(bytes((v, v, v, 0)) for v in (0, 85, 170, 255))
rgb16 = bytes((x * 13 + y * 7) % 256 for y in range(16) for x in range(48))
put("bmp-cut-in-pixels.bmp", bmp(16, 16, 24, rgb16)[:54 + len(rgb16) // 2])
put("bmp-cut-in-header.bmp", bmp(16, 16, 24, rgb16)[:34])
put("bmp-bomb-8000x8000.bmp", bmp(8000, 8000, 24, rgb16))
put("bmp-huge-100000x100000.bmp", bmp(100000, 100000, 24, rgb16))
put("bmp-zero-width.bmp", bmp(0, 4, 24, rgb16))
put("bmp-offset-past-end.bmp", bmp(16, 16, 24, rgb16, offset=5000))
put("bmp-palette-index-out-of-range.bmp",
    bmp(4, 4, 8, bytes((0, 1, 2, 3, 3, 2, 5, 0, 1, 1, 1, 1, 2, 2, 2, 2)), palette=grey4))
put("bmp-bad-bitfield-mask.bmp",
    bmp(4, 4, 32, bytes(64), compression=3, masks=struct.pack("<III", 0xff00ff, 0xff00, 0)))
# RLE8 of 8000 x 8000 from 1,000 bytes, whose pairs fill at most 127,500 pixels.
put("bmp-rle-bomb-8000x8000.bmp", bmp(8000, 8000, 8, bytes((255, 1)) * 499 + b"\0\1",
                                      compression=1, palette=grey4))
put("bmp-rle-without-end.bmp", bmp(4, 4, 8, bytes((4, 1, 0, 0, 4, 2, 0, 0)), compression=1,
                                   palette=grey4))
put("bmp-rle-top-down.bmp", bmp(4, -4, 8, bytes((4, 1, 0, 0, 0, 1)), compression=1,
                                palette=grey4))
# Compression 4 and 5 hold a whole JPEG or PNG file as the pixels.
jpeg_pixels = io.BytesIO()
Image.new("RGB", (4, 4), (200, 30, 60)).save(jpeg_pixels, "JPEG")
put("bmp-jpeg-inside.bmp", bmp(4, 4, 0, jpeg_pixels.getvalue(), compression=4))
put("bmp-png-inside.bmp", bmp(W, H, 0, with_stream(stream), compression=5))

# TIFF: files cut short, bombs, broken strips and samples we do not read.


def tiff(width, height, strips, bits=(8, 8, 8), photometric=2, compression=1, rows=None,
         sample_format=1):
    """A little-endian TIFF with its directory first, then its strips: a
    file cut anywhere after the directory still says what it held."""
    rows = height if rows is None else rows
    entries = [(256, 4, [width]), (257, 4, [height]), (258, 3, list(bits)),
               (259, 3, [compression]), (262, 3, [photometric]), (273, 4, [0] * len(strips)),
               (277, 3, [len(bits)]), (278, 4, [rows]), (279, 4, [len(s) for s in strips]),
               (284, 3, [1]), (339, 3, [sample_format] * len(bits))]
    size = {3: 2, 4: 4}
    directory_end = 8 + 2 + 12 * len(entries) + 4
    values_end = directory_end + sum(len(v) * size[t] for _, t, v in entries
                                     if len(v) * size[t] > 4)
    offsets, at = [], values_end
    for s in strips:
        offsets.append(at)
        at += len(s)
    entries[5] = (273, 4, offsets)
    head = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
    values, at = b"", directory_end
    for tag, kind, v in entries:
        data = struct.pack("<" + ("H" if kind == 3 else "I") * len(v), *v)
        if len(data) <= 4:
            head += struct.pack("<HHI", tag, kind, len(v)) + data.ljust(4, b"\0")
        else:
            head += struct.pack("<HHII", tag, kind, len(v), at)
            values += data
            at += len(data)
    return head + struct.pack("<I", 0) + values + b"".join(strips)


def lzw_strip(image):
    """The image data of a one-strip LZW TIFF that Pillow writes."""
    data = pillow(image, "TIFF", compression="tiff_lzw")
    (ifd,) = struct.unpack("<I", data[4:8])
    (count,) = struct.unpack("<H", data[ifd:ifd + 2])
    tags = {}
    for i in range(count):
        tag, kind, n, value = struct.unpack("<HHII", data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        tags[tag] = value if kind == 4 else value & 0xFFFF
    return data[tags[273]:tags[273] + tags[279]]


small = photo.resize((16, 12))
put("tiff-no-directory.tif", b"II*\0" + struct.pack("<I", 0))
put("tiff-cut-in-header.tif", b"II*\0\x08\0")
# libtiff, which Pillow writes compressed files with, puts the directory last.
lzw = pillow(small, "TIFF", compression="tiff_lzw")
put("tiff-cut-before-directory.tif", lzw[:len(lzw) // 2])
put("tiff-cut-in-strip.tif", tiff(16, 12, [small.tobytes()])[:-200])
put("tiff-bomb-100000x100000.tif", tiff(100000, 100000, [lzw_strip(small)], compression=5))
# 8000 x 8000 RGB from 500 bytes of LZW data, which can fill 1.8 MB at most.
put("tiff-bomb-8000x8000.tif", tiff(8000, 8000, [lzw_strip(small)], compression=5))
broken = bytearray(lzw_strip(small))
for i in range(40, 80):
    broken[i] ^= 0x5A
put("tiff-broken-lzw-strip.tif", tiff(16, 12, [bytes(broken)], compression=5))
put("tiff-float-samples.tif", pillow(small.convert("F"), "TIFF"))
put("tiff-zero-width.tif", tiff(0, 12, [small.tobytes()]))


# AVIF and HEIF, made by avifenc and heif-enc (libavif-bin, libheif-examples)
# from a small PNG. Each HEIF here is refused before its stream is decoded:
# libheif never finishes decoding under qemu-user, where the arm64 build's
# end-to-end tests run this folder.
def iso_bmff_files():
    import subprocess
    import tempfile

    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "in.png")
        photo.resize((16, 12)).convert("RGBA").save(source)
        made = {}
        for name, command in (("avif", ["avifenc", source, os.path.join(work, "x.avif")]),
                              ("heic", ["heif-enc", source, "-o", os.path.join(work, "x.heic")])):
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
            with open(os.path.join(work, "x." + name), "rb") as f:
                made[name] = f.read()
    return made["avif"], made["heic"]


def with_extents(data, width, height):
    """The file with every ispe box (image spatial extents) giving width x height."""
    out = bytearray(data)
    at = out.find(b"ispe")
    while at >= 0:
        struct.pack_into(">II", out, at + 8, width, height)  # after the version and flags
        at = out.find(b"ispe", at + 4)
    return bytes(out)


def ftyp_of(data):
    (size,) = struct.unpack(">I", data[:4])
    return data[:size]


avif, heic = iso_bmff_files()
# Both encoders write the coded stream last, in the mdat box.
put("avif-cut-short.avif", avif[:-20])
put("avif-ftyp-only.avif", ftyp_of(avif))
put("avif-huge-100000x100000.avif", with_extents(avif, 100000, 100000))
put("avif-zero-width.avif", with_extents(avif, 0, 12))
put("heif-cut-short.heic", heic[:-20])
put("heif-ftyp-only.heic", ftyp_of(heic))
put("heif-huge-100000x100000.heic", with_extents(heic, 100000, 100000))
put("heif-zero-width.heic", with_extents(heic, 0, 12))


# JPEG XL and JPEG 2000, made by cjxl and opj_compress (libjxl-tools,
# libopenjp2-tools) from the same small PNG.
def jxl_jp2_files():
    import subprocess
    import tempfile

    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "in.png")
        photo.resize((16, 12)).convert("RGBA").save(source)
        made = {}
        for name, command in (
            ("jxl", ["cjxl", source, os.path.join(work, "x.jxl"), "-d", "0"]),
            ("j2k", ["opj_compress", "-i", source, "-o", os.path.join(work, "x.j2k"), "-n", "2"]),
            ("jp2", ["opj_compress", "-i", source, "-o", os.path.join(work, "x.jp2"), "-n", "2"]),
        ):
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(os.path.join(work, "x." + name), "rb") as f:
                made[name] = f.read()
    return made["jxl"], made["j2k"], made["jp2"]


def with_siz(codestream, width, height):
    """The codestream with its SIZ marker giving an image and a tile of width x height."""
    out = bytearray(codestream)
    struct.pack_into(">IIIIII", out, 8, width, height, 0, 0, width, height)
    return bytes(out)


jxl, j2k, jp2 = jxl_jp2_files()
put("jxl-cut-short.jxl", jxl[: len(jxl) // 2])
put("jxl-signature-only.jxl", jxl[:2])
put("jp2-signature-only.jp2", jp2[:12])
put("jp2-cut-in-header.j2k", j2k[:30])
put("jp2-huge-100000x100000.j2k", with_siz(j2k, 100000, 100000))
put("jp2-zero-width.j2k", with_siz(j2k, 0, 12))
