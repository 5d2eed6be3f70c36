"""Small PDF documents written by hand, for the PDF tests and the malformed
files: a PDF is text, objects and a cross-reference table of their byte
offsets, which write() counts."""

import zlib


def stream(data, extra=b"", compress=False):
    """A stream object's body: `data`, Flate-compressed if asked."""
    if compress:
        data = zlib.compress(data, 9)
        extra += b" /Filter /FlateDecode"
    return b"<< /Length %d%s >>\nstream\n" % (len(data), extra) + data + b"\nendstream"


def write(objects, root=1, trailer=b""):
    """A whole file of `objects` (bodies, numbered from 1), its catalog
    object `root`."""
    out = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % at for at in offsets)
    out += b"trailer\n<< /Size %d /Root %d 0 R%s >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, root, trailer, xref)
    return out


def page(content, media=(0, 0, 64, 64), crop=None, rotate=0, resources=b"", page_extra=b"",
         more=(), compress=False):
    """A one-page document drawing `content` (its operators), with objects
    `more` numbered from 5 on for the resources to refer to."""
    box = b"[%s]" % b" ".join(b"%g" % v for v in media)
    attributes = b"/MediaBox " + box
    if crop:
        attributes += b" /CropBox [%s]" % b" ".join(b"%g" % v for v in crop)
    if rotate:
        attributes += b" /Rotate %d" % rotate
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R %s /Resources << %s >> /Contents 4 0 R %s >>" % (
            attributes, resources, page_extra),
        stream(content, compress=compress),
        *more,
    ]
    return write(objects)


# Solid colours, a curve and a translucent fill (an ExtGState of 50 %
# opacity) near every edge of a 64-point page.
SHAPES = (b"0.88 0.88 1 rg 0 0 64 64 re f\n"
          b"0.75 0.22 0.17 rg 22 38 m 31.4 38 39 30.4 39 21 c 39 11.6 31.4 4 22 4 c "
          b"12.6 4 5 11.6 5 21 c 5 30.4 12.6 38 22 38 c f\n"
          b"/half gs 0.12 0.52 0.29 rg 34 3 27 31 re f\n"
          b"0.18 0.25 0.33 RG 1.5 w 4 60 m 30 40 l 12 36 l s\n")
SHAPES_RESOURCES = b"/ExtGState << /half << /ca 0.5 /CA 0.5 >> >>"

# Shapes on a transparent page: nothing painted under them.
SPARSE = (b"0.1 0.3 0.8 rg 8 8 20 20 re f\n"
          b"/half gs 0.9 0.6 0.1 rg 30 30 m 60 30 l 45 60 l f\n")

# Illustrator's page of a file saved without PDF content, and the key its
# private data hangs from.
# Its lines break where Illustrator sets them, inside the words looked for.
PLACEHOLDER_LINES = [b"This is an Adobe\xae Illustrator\xae File that was saved without",
                     b"PDF Content. To Place or open this file in other applications, it should",
                     b"be re-saved from Adobe Illustrator with the \"Create PDF Compatible File\"",
                     b"option turned on."]


def placeholder_ai():
    content = b"BT /F1 9 Tf 20 700 Td 11 TL " + b" ".join(
        b"(%s) '" % line for line in PLACEHOLDER_LINES) + b" ET\n"
    return page(content, media=(0, 0, 612, 792),
                resources=b"/Font << /F1 5 0 R >>",
                page_extra=b"/PieceInfo << /Illustrator 6 0 R >>",
                more=[b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                      b"/Encoding /WinAnsiEncoding >>",
                      b"<< /Private 7 0 R /LastModified (D:20240101000000Z) >>",
                      b"<< /AIMetaData 8 0 R /AIPrivateData1 8 0 R /NumBlock 1 >>",
                      stream(b"%!PS-Adobe-3.0 \n%%Creator: Adobe Illustrator(R) 24.0\n")])


def fan_out(levels, times):
    """A page whose content draws a form `times` over, which draws the one
    below it `times` over, `levels` deep: times ** levels little squares."""
    more = [stream(b"0 0 1 1 re f\n", b" /Type /XObject /Subtype /Form /BBox [0 0 64 64]")]
    for level in range(1, levels):
        calls = b"/X%d Do\n" % (level + 4) * times
        more.append(stream(calls, b" /Type /XObject /Subtype /Form /BBox [0 0 64 64] "
                           b"/Resources << /XObject << /X%d %d 0 R >> >>" % (level + 4, level + 4)))
    top = levels + 4
    return page(b"/X%d Do\n" % top * times, resources=b"/XObject << /X%d %d 0 R >>" % (top, top),
                more=more)
