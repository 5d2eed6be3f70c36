#!/usr/bin/env python3
"""Rewrites the chunk CRCs and the zlib Adler-32 of PNG files in place.

Fuzzing builds do not verify checksums, so a PNG that the fuzzer found may
hold wrong ones; with them put right it reaches the same code in an ordinary
build, as a regression case must. Files that are not PNGs, chunks cut short
and image data that does not inflate are left as they are.
Usage: fuzz/fix_checksums.py FILE...
"""
import struct
import sys
import zlib


def fix(data: bytes) -> bytes:
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return data
    out = bytearray(data)
    pos = 8
    idat = []  # (position of the data, length)
    while pos + 12 <= len(out):
        length = struct.unpack(">I", out[pos:pos + 4])[0]
        if pos + 12 + length > len(out):
            break
        if out[pos + 4:pos + 8] == b"IDAT":
            idat.append((pos + 8, length))
        pos += 12 + length
    stream = b"".join(bytes(out[p:p + n]) for p, n in idat)
    inflater = zlib.decompressobj(-15)
    try:
        raw = inflater.decompress(stream[2:])
        end = len(stream) - len(inflater.unused_data)  # just after the deflate data
        if inflater.eof and end + 4 <= len(stream):
            adler = struct.pack(">I", zlib.adler32(raw))
            # Write the four bytes back where they lie, across IDAT chunks.
            offset = 0
            for p, n in idat:
                for k in range(4):
                    at = end + k - offset
                    if 0 <= at < n:
                        out[p + at] = adler[k]
                offset += n
    except zlib.error:
        pass
    pos = 8
    while pos + 12 <= len(out):
        length = struct.unpack(">I", out[pos:pos + 4])[0]
        if pos + 12 + length > len(out):
            break
        crc = zlib.crc32(bytes(out[pos + 4:pos + 8 + length]))
        out[pos + 8 + length:pos + 12 + length] = struct.pack(">I", crc)
        pos += 12 + length
    return bytes(out)


for name in sys.argv[1:]:
    with open(name, "rb") as f:
        before = f.read()
    after = fix(before)
    if after != before:
        with open(name, "wb") as f:
            f.write(after)
        print("fixed", name)
