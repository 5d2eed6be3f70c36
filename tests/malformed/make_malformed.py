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
import sys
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

# ICNS: containers that lie, and entries broken in one way each.


def icns(elements):
    """An ICNS file of (type, data) elements, each with its true length."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in elements)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def square(side):
    """A PNG of side x side pixels."""
    data = b"".join(b"\x00" + bytes((x * 5 + y) % 256 for x in range(side * 4)) for y in range(side))
    return with_stream(zlib.compress(data), side, side)


put("icns-cut-in-header.icns", b"icns\x00\x00")
put("icns-length-past-end.icns", b"icns\x00\x01\x00\x00" + icns([(b"icp4", square(4))])[8:])
put("icns-element-past-end.icns", b"icns\x00\x00\x00\x18ic08\x7f\xff\xff\xff" + square(4)[:8])
put("icns-element-zero-length.icns", b"icns\x00\x00\x00\x10icp4\x00\x00\x00\x00")
put("icns-too-many-elements.icns", icns([(b"info", b"")] * 1025))
put("icns-no-icon.icns", icns([(b"TOC ", b""), (b"icnV", b"\x42\x48\x00\x00")]))
put("icns-only-1-bit.icns", icns([(b"ICN#", b"\xff" * 256)]))
put("icns-non-square-png.icns", icns([(b"ic07", tiny)]))
put("icns-huge-png-entry.icns", icns([(b"ic10", with_stream(flat, 100000, 100000))]))
put("icns-png-bomb-entry.icns", icns([(b"ic10", with_stream(flat, 8000, 8000))]))
# The larger entry, chosen for the sizes the file lacks, with a broken CRC.
bad_square = bytearray(square(8))
bad_square[33 + 8 + 2] ^= 0x40
put("icns-chosen-entry-bad-crc.icns", icns([(b"icp4", square(4)), (b"ic07", bytes(bad_square))]))
# 16 x 16 RGB: a run of 130 and one of 127 in the red channel's 256 pixels.
put("icns-rle-runs-past.icns", icns([(b"is32", b"\xff\x10\xfc\x10")]))
put("icns-rle-ends-early.icns", icns([(b"is32", b"\xff\x10\xfb\x10\xff\x20")]))
put("icns-it32-without-zeros.icns", icns([(b"it32", b"\xff\x10" * 300)]))
put("icns-mask-short.icns", icns([(b"is32", b"\xff\x10\xfb\x10" * 3), (b"s8mk", b"\x80" * 16)]))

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


# ---- PSD and PSB --------------------------------------------------------------
sys.path.insert(0, os.path.dirname(here))
import psd_files  # noqa: E402

PW, PH = 5, 4
psd_planes = [[[(x * 50 + y * 20 + k * 70) % 256 for x in range(PW)] for y in range(PH)]
              for k in range(3)]


def psd(**kwargs):
    return psd_files.document(psd_planes, kwargs.pop("mode", 3), **kwargs)


put("psd-cut-in-header.psd", psd()[:20])
put("psd-no-composite.psd", psd(resources=psd_files.version_info(0)))
put("psd-zip-compressed.psd", psd(data=b"\0\2" + zlib.compress(b"\0" * 60)))
put("psd-lab.psd", psd(mode=9))
put("psd-multichannel.psd", psd(mode=7))
put("psd-32-bit.psd", psd(depth=32, data=b"\0\0"))
put("psd-bitmap-8-bit.psd", psd(mode=0))
put("psd-cmyk-3-channels.psd", psd(mode=4))
put("psd-zero-width.psd", psd(width=0, data=b"\0\0"))
put("psd-0-channels.psd", psd(channels=0))
put("psd-huge-40000x4.psd", psd(width=40000))
put("psb-huge-100000x100000.psb", psd(version=2, width=100000, height=100000))
put("psd-indexed-short-palette.psd", psd_files.document(psd_planes[:1], 2, colour_data=b"\0" * 300))
put("psd-cut-in-resources.psd", psd(resources=psd_files.version_info(1))[:40])
put("psd-cut-in-raw-data.psd", psd(compression=0)[:-7])
put("psd-bomb-8000x8000.psd", psd(compression=0, width=8000, height=8000))
rle = psd()
put("psd-cut-in-rle-data.psd", rle[:-3])
put("psd-cut-in-row-lengths.psd", rle[:26 + 12 + 2 + 2 * PH * 3 - 5])
# Row 2 of channel 1 (counted from 1): a repeat of 6 bytes in a row of 5.
rows = [bytes(r) for p in psd_planes for r in p]
packed = [psd_files.packbits(r) for r in rows]
packed[1] = bytes([256 - 5, 9])
put("psd-rle-past-row-end.psd", psd(data=b"\0\1" + b"".join(struct.pack(">H", len(p)) for p in packed) +
                                   b"".join(packed)))
# A PSB's row lengths are 4 bytes; a row that says it has 1 byte.
packed = [psd_files.packbits(r) for r in rows]
packed[PH] = b"\0"
put("psb-rle-row-too-short.psb", psd(version=2, data=b"\0\1" + b"".join(struct.pack(">I", len(p)) for p in packed) +
                                     b"".join(packed)))
# ---- TGA, QOI, PNM and PAM --------------------------------------------------

def tga(width, height, type_=2, depth=32, descriptor=0x28, cmap=b"", cmap_bits=0, data=None):
    mapped = type_ & 7 == 1
    entries = len(cmap) // ((cmap_bits + 7) // 8) if mapped else 0
    header = struct.pack("<BBBHHBHHHHBB", 0, 1 if mapped else 0, type_, 0, entries,
                         cmap_bits if mapped else 0, 0, 0, width, height, depth, descriptor)
    if data is None:
        data = bytes((x * 37) % 256 for x in range(width * height * (depth // 8)))
    return header + cmap + data


put("tga-cut-in-pixels.tga", tga(4, 3)[:-5])
put("tga-cut-in-colour-map.tga", tga(4, 3, 1, 8, 0x20, bytes(range(30)), 24)[:18 + 20])
put("tga-index-outside-map.tga", tga(4, 3, 1, 8, 0x20, bytes(range(30)), 24,
                                     bytes([1, 2, 3, 4, 12] + [0] * 7)))
put("tga-rle-bomb-8000x8000.tga", tga(8000, 8000, 10, 24, 0x20, data=b"\xff\x10\x20\x30" * 64))
# Runs of 128 pixels, then a literal packet of 128 cut after three.
put("tga-rle-ends-early.tga",
    tga(300, 2, 10, 24, 0x20, data=b"\xff\x10\x20\x30" * 4 + b"\x7f" + bytes(10)))
put("tga-zero-width.tga", tga(0, 3, data=b""))
put("tga-huge-40000x40000.tga", tga(40000, 40000, data=b""))


def qoi_header(width, height, channels=4, colourspace=0):
    return b"qoif" + struct.pack(">IIBB", width, height, channels, colourspace)


QOI_END = b"\0" * 7 + b"\1"
qoi_pixels = b"\xfe\x10\x20\x30" + b"\x55" * 5 + b"\xff\x01\x02\x03\x80" + b"\xc5"  # 13 pixels
put("qoi-cut-short.qoi", qoi_header(4, 4) + qoi_pixels[:-3] + QOI_END)
put("qoi-no-end-marker.qoi", qoi_header(4, 3) + qoi_pixels + b"\x00" * 8)
put("qoi-bad-channels.qoi", qoi_header(4, 3, 5) + qoi_pixels + QOI_END)
put("qoi-bad-colourspace.qoi", qoi_header(4, 3, 4, 2) + qoi_pixels + QOI_END)
put("qoi-bomb-8000x8000.qoi", qoi_header(8000, 8000) + b"\xfd" * 1000 + QOI_END)
put("qoi-zero-height.qoi", qoi_header(4, 0) + QOI_END)

put("pnm-cut-in-pixels.ppm", b"P6\n4 3\n255\n" + bytes(range(30)))
put("pnm-maxval-zero.pgm", b"P5\n4 3\n0\n" + bytes(12))
put("pnm-maxval-70000.pgm", b"P2\n2 1\n70000\n1 2\n")
put("pnm-sample-over-maxval.pgm", b"P2\n# ramp\n3 1\n100\n0 50 101\n")
put("pnm-plain-bomb-8000x8000.ppm", b"P3\n8000 8000\n255\n" + b"1 2 3\n" * 100)
put("pnm-width-not-a-number.pbm", b"P4\nwide 3\n" + bytes(3))
put("pnm-pam-no-depth.pam", b"P7\nWIDTH 2\nHEIGHT 1\nMAXVAL 255\nENDHDR\n" + bytes(8))
put("pnm-pam-depth-mismatch.pam",
    b"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + bytes(8))
put("pnm-pam-unknown-tuple-type.pam",
    b"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n" + bytes(8))

# ---- Known formats refused by name -------------------------------------------

put("refused-xcf.xcf", b"gimp xcf v011\0" + struct.pack(">III", 16, 16, 0) + bytes(32))
put("refused-postscript.ps", b"%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\nshowpage\n")
put("refused-eps.eps", b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 16 16\nshowpage\n")
put("refused-dos-eps.eps", b"\xc5\xd0\xd3\xc6" + struct.pack("<IIIIIIH", 30, 20, 0, 0, 0, 0, 0xffff)
    + b"%!PS-Adobe-3.0 EPSF-3.0\n")
put("refused-illustrator.ai", b"%!PS-Adobe-3.0\n%%Creator: Adobe Illustrator(R) 8.0\n"
    b"%%Title: logo.ai\n%%EndComments\n")
put("refused-pcx.pcx", b"\x0a\x05\x01\x08" + struct.pack("<HHHH", 0, 0, 15, 15) + bytes(120))
put("refused-cr3.cr3", struct.pack(">I", 24) + b"ftypcrx " + struct.pack(">I", 1) + b"crx isom"
    + bytes(16))
put("refused-crw.crw", b"II\x1a\0\0\0HEAPCCDR" + bytes(16))
put("refused-raf.raf", b"FUJIFILMCCD-RAW 0201FF383501" + bytes(16))
put("refused-orf.orf", b"IIRO\x08\0\0\0" + bytes(16))
put("refused-rw2.rw2", b"IIU\0\x18\0\0\0" + bytes(16))


def pdf_files():
    """Hand-written PDFs (../pdf_fixtures.py) broken in one way each, and one
    locked with a user password by qpdf."""
    import subprocess
    import sys
    import tempfile
    sys.path.insert(0, os.path.dirname(here))
    import pdf_fixtures as pdf
    shapes = pdf.page(pdf.SHAPES, resources=pdf.SHAPES_RESOURCES)
    put("pdf-header-only.pdf", b"%PDF-1.7\n")
    put("pdf-cut-short.pdf", shapes[:len(shapes) // 2])
    put("pdf-no-pages.pdf", pdf.write([b"<< /Type /Catalog /Pages 2 0 R >>",
                                       b"<< /Type /Pages /Kids [] /Count 0 >>"]))
    put("pdf-zero-width.pdf", pdf.page(pdf.SHAPES, media=(0, 0, 0, 64)))
    put("ai-without-pdf-content.ai", pdf.placeholder_ai())
    with tempfile.TemporaryDirectory() as work:
        plain = os.path.join(work, "plain.pdf")
        with open(plain, "wb") as f:
            f.write(shapes)
        subprocess.run(["qpdf", "--encrypt", "user", "owner", "256", "--", plain,
                        os.path.join(here, "pdf-user-password.pdf")], check=True)


pdf_files()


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
