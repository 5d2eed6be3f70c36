"""A writer of Photoshop documents (PSD, and PSB with version=2) for tests.

It writes what ImageMagick does not: indexed colour, duotone, bitmap,
composites whose transparency is matted against white as Photoshop stores
it, the version-info resource, a negative layer count, PacKBits data of any
kind, and broken files. Planes are lists of rows of sample values.
"""
import struct


def packbits(data):
    """PackBits, as Photoshop's RLE rows hold it: runs of 3 or more equal
    bytes as repeats, the rest as literals of at most 128 bytes."""
    out = bytearray()
    i, n = 0, len(data)
    literal = bytearray()

    def flush():
        while literal:
            part = literal[:128]
            out.append(len(part) - 1)
            out.extend(part)
            del literal[:128]

    while i < n:
        run = 1
        while i + run < n and run < 128 and data[i + run] == data[i]:
            run += 1
        if run >= 3:
            flush()
            out.append(257 - run)
            out.append(data[i])
            i += run
        else:
            literal.extend(data[i:i + run])
            i += run
    flush()
    return bytes(out)


def resource(rid, data, name=b""):
    """An image resource block: 8BIM, its id, a padded Pascal name, its data
    padded to even length."""
    pascal = bytes([len(name)]) + name
    if len(pascal) % 2:
        pascal += b"\0"
    padded = data + (b"\0" if len(data) % 2 else b"")
    return b"8BIM" + struct.pack(">H", rid) + pascal + struct.pack(">I", len(data)) + padded


def unicode_string(text):
    return struct.pack(">I", len(text)) + text.encode("utf-16-be")


def version_info(has_real_merged_data):
    """Resource 0x0421: version, hasRealMergedData, writer, reader, file
    version."""
    return resource(0x0421, struct.pack(">IB", 1, has_real_merged_data) +
                    unicode_string("Adobe Photoshop") + unicode_string("Adobe Photoshop CC") +
                    struct.pack(">I", 1))


def layer_section(count, version=1):
    """A layer-and-mask section whose layer info holds `count` layers (its
    sign kept), each an empty rectangle of one raw channel per id; None for
    an empty section."""
    big = version == 2
    length = (lambda n: struct.pack(">Q" if big else ">I", n))
    if count is None:
        return length(0)
    records = b""
    images = b""
    for _ in range(abs(count)):
        ids = [-1, 0, 1, 2]
        records += struct.pack(">iiiiH", 0, 0, 0, 0, len(ids))
        for cid in ids:
            records += struct.pack(">h", cid) + length(2)
        name = b"\x05layer\0\0"  # padded to 4 with its length byte
        extra = struct.pack(">II", 0, 0) + name
        records += b"8BIMnorm" + bytes([255, 0, 0, 0]) + struct.pack(">I", len(extra)) + extra
        images += b"\0\0" * len(ids)
    info = struct.pack(">h", count) + records + images
    if len(info) % 2:
        info += b"\0"
    layers = length(len(info)) + info
    mask = struct.pack(">I", 0)
    return length(len(layers) + len(mask)) + layers + mask


def sample_bytes(row, depth):
    if depth == 8:
        return bytes(row)
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in row)
    if depth == 1:
        out = bytearray((len(row) + 7) // 8)
        for x, v in enumerate(row):
            if v:
                out[x // 8] |= 0x80 >> (x % 8)
        return bytes(out)
    raise ValueError(depth)


def image_data(planes, depth, compression, version=1):
    """The image data section: the compression, then every plane's rows."""
    rows = [sample_bytes(row, depth) for plane in planes for row in plane]
    if compression == 0:
        return struct.pack(">H", 0) + b"".join(rows)
    packed = [packbits(r) for r in rows]
    counts = b"".join(struct.pack(">I" if version == 2 else ">H", len(p)) for p in packed)
    return struct.pack(">H", 1) + counts + b"".join(packed)


def document(planes, mode, depth=8, compression=1, version=1, colour_data=b"", resources=b"",
             layers=None, width=None, height=None, channels=None, data=None):
    """A whole file. width, height and channels default to the planes';
    `data` replaces the image data section."""
    height = len(planes[0]) if height is None else height
    width = len(planes[0][0]) if width is None else width
    channels = len(planes) if channels is None else channels
    header = b"8BPS" + struct.pack(">H6xHIIHH", version, channels, height, width, depth, mode)
    body = data if data is not None else image_data(planes, depth, compression, version)
    return (header + struct.pack(">I", len(colour_data)) + colour_data +
            struct.pack(">I", len(resources)) + resources + layer_section(layers, version) + body)


def matte_white(value, alpha, top=255):
    """A colour as Photoshop stores it under transparency: blended with
    white, rounded."""
    return (value * alpha + top * (top - alpha) + top // 2) // top
