// Writes the fuzzers' seed inputs: small valid files of every format and
// variant the decoders handle, made with each format's reference encoder.
// Usage: make_seeds DIR  (files are named by format and variant)

#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "raster_fixtures.h"
#include "tiff_fixtures.h"

using namespace iconmill::test;
using iconmill::rgba_picture;

namespace {

// Set once by main from its only argument, before any generator runs; every file written or copied
// goes under this directory, joined to its name with "/".
std::string out_dir;

// The name alone chooses the file, so a later call with the same name replaces the earlier file.
void put(const std::string& name, const std::vector<uint8_t>& bytes) {
  write_bytes(out_dir + "/" + name, bytes);
}

// Fills every sample of a PNG spec with a value below 2^bit_depth, so grey levels and palette
// indices are valid for the chosen depth.
std::vector<uint16_t> samples(const png_spec& s) {
  // One value per channel per pixel: a 9x7 RGB image takes 9*7*3 = 189.
  const uint32_t n = s.width * s.height * uint32_t(png_channels(s.colour_type));
  // The largest value a sample of this depth holds: 1 at depth 1, 65535 at depth 16.
  const uint32_t top = (1u << s.bit_depth) - 1;
  std::vector<uint16_t> v(n);
  // The product wraps in 32 bits; the shift and modulo then keep it within 0..top. At depth 4 (top
  // 15), i = 1 gives 2654435761 >> 7 = 20737779, and 20737779 % 16 = 3; i = 0 gives 0.
  for (uint32_t i = 0; i < n; ++i) v[i] = uint16_t((i * 2654435761u >> 7) % (top + 1));
  return v;
}

// Reads four bytes as one big-endian value, the order PNG stores chunk lengths in.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The same PNG with its image data recompressed by zlib with `level` and
// `strategy`, in one IDAT chunk. Stored blocks (level 0) let the fuzzer's
// mutations reach the filter bytes and samples directly.
std::vector<uint8_t> recompressed(const std::vector<uint8_t>& png, int level, int strategy) {
  // The eight-byte signature is kept as it is.
  std::vector<uint8_t> out(png.begin(), png.begin() + 8);
  std::vector<uint8_t> stream;
  // Non-IDAT chunks met before any image data go to `before`, the rest (IEND among them) to
  // `after`, so they keep their places around the one new IDAT.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> before, after;
  // A chunk is a 4-byte length, a 4-byte type, its data and a 4-byte CRC, hence 12 plus the
  // length; the loop stops once fewer than 12 bytes remain.
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t length = be32(&png[pos]);
    const std::string type(png.begin() + long(pos) + 4, png.begin() + long(pos) + 8);
    const std::vector<uint8_t> data(png.begin() + long(pos) + 8,
                                    png.begin() + long(pos + 8 + length));
    if (type == "IDAT") {
      // All IDAT chunks together carry one zlib stream, so their data is joined before it is
      // inflated.
      stream.insert(stream.end(), data.begin(), data.end());
    } else {
      (stream.empty() ? before : after).emplace_back(type, data);
    }
    pos += 12 + length;
  }
  // The inflated scanlines, filter bytes included, must fit in 1 MiB; otherwise uncompress fails
  // and the program aborts, as it does for any stream that does not inflate.
  std::vector<uint8_t> raw(1 << 20);
  uLongf raw_size = raw.size();
  // raw_size goes in as the buffer's capacity and comes back as the number of bytes inflated.
  if (uncompress(raw.data(), &raw_size, stream.data(), stream.size()) != Z_OK) std::abort();
  z_stream z{};
  // Window bits 15 and memory level 8 give a zlib-wrapped stream, the form IDAT data takes; only
  // the level and strategy vary between seeds.
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) std::abort();
  // deflateBound sizes the buffer so that a single deflate call with Z_FINISH can end the stream;
  // any other result aborts.
  std::vector<uint8_t> packed(deflateBound(&z, raw_size));
  z.next_in = raw.data();
  z.avail_in = uInt(raw_size);
  z.next_out = packed.data();
  z.avail_out = uInt(packed.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  // total_out is the stream's real length; the unused end of the bound-sized buffer is dropped.
  packed.resize(z.total_out);
  deflateEnd(&z);
  // The chunks are rebuilt from type and data in their old order: those before the image data, the
  // single IDAT, then the rest.
  for (const auto& [type, data] : before) append_png_chunk(out, type, data);
  append_png_chunk(out, "IDAT", packed);
  for (const auto& [type, data] : after) append_png_chunk(out, type, data);
  return out;
}

// Writes each PNG colour type at each of its bit depths, plain and interlaced, then colour keys,
// odd sizes, other deflate settings and stored copies of two of those files.
void png_seeds() {
  struct variant {
    int colour_type;
    std::vector<int> depths;
  };
  // These are the bit depths PNG permits for each colour type; the 15 pairs, each with and without
  // Adam7, make 30 files.
  const variant variants[] = {{png_grey, {1, 2, 4, 8, 16}},
                              {png_rgb, {8, 16}},
                              {png_palette, {1, 2, 4, 8}},
                              {png_grey_alpha, {8, 16}},
                              {png_rgba, {8, 16}}};
  for (const variant& v : variants) {
    for (int depth : v.depths) {
      for (bool interlace : {false, true}) {
        png_spec s;
        // 9 x 7 is a multiple of 8 in neither direction, so the Adam7 passes do not all divide the
        // picture evenly.
        s.width = 9;
        s.height = 7;
        s.colour_type = v.colour_type;
        s.bit_depth = depth;
        s.interlace = interlace;
        if (v.colour_type == png_palette) {
          // One palette entry per index the depth can hold, so every sample value names an entry:
          // 16 entries at depth 4, 256 at depth 8. The casts wrap: at i = 3 the entry is (111, 17,
          // 252).
          for (int i = 0; i < (1 << depth); ++i) {
            s.palette.push_back({uint8_t(i * 37), uint8_t(i * 91), uint8_t(255 - i)});
          }
          // Alpha for the first two entries only, 0 and 128; later entries stay opaque under PNG's
          // tRNS rules.
          s.palette_alpha = {0, 128};
        }
        // samples() reads colour_type and bit_depth, so it must follow their assignment.
        s.samples = samples(s);
        // The colour type appears in the name as its number; the read-back loop below asks for
        // "png-type3-depth4-adam7.png" and "png-type0-depth16.png", which exist only while
        // png_palette is 3 and png_grey is 0.
        put("png-type" + std::to_string(v.colour_type) + "-depth" + std::to_string(depth) +
                (interlace ? "-adam7" : "") + ".png",
            make_png(s));
      }
    }
  }
  png_spec key;
  key.width = 6;
  key.height = 4;
  key.colour_type = png_rgb;
  key.samples = samples(key);
  // The key is the first pixel's own RGB samples, so at least that pixel matches it and counts as
  // transparent.
  key.trns_key = {{key.samples[0], key.samples[1], key.samples[2]}};
  key.gamma = 0.45455;
  put("png-rgb-trns-gamma.png", make_png(key));
  png_spec grey_key;
  grey_key.width = 5;
  grey_key.height = 5;
  grey_key.colour_type = png_grey;
  grey_key.bit_depth = 4;
  grey_key.samples = samples(grey_key);
  // A grey key uses only its first value. At 4 bits sample 1 is 3 (traced in samples()), so the
  // second pixel matches.
  grey_key.trns_key = {{3, 0, 0}};
  put("png-grey-trns.png", make_png(grey_key));
  // Patterns of one pixel, of a wide size and of a thin tall size, all with alpha.
  put("png-rgba-1x1.png", make_png(make_pattern(1, 1, true)));
  put("png-rgba-40x24.png", make_png(make_pattern(40, 24, true)));
  put("png-rgba-3x33.png", make_png(make_pattern(3, 33, true)));
  // One picture recompressed three ways: stored blocks at level 0, fixed Huffman codes only, and
  // run-length matching only.
  const auto art = make_png(make_pattern(12, 10, true));
  put("png-rgba-stored.png", recompressed(art, 0, Z_DEFAULT_STRATEGY));
  put("png-rgba-fixed-huffman.png", recompressed(art, 6, Z_FIXED));
  put("png-rgba-rle.png", recompressed(art, 6, Z_RLE));
  // Two of the files written above, read back.
  for (const char* name : {"png-type3-depth4-adam7.png", "png-type0-depth16.png"}) {
    // Both files were written earlier in this function, so this read must stay after the loop that
    // makes them.
    std::FILE* f = std::fopen((out_dir + "/" + name).c_str(), "rb");
    if (!f) std::abort();
    // At most 64 KiB is read and the vector cut to what fread returned; both files are 9x7 and
    // much smaller.
    std::vector<uint8_t> bytes(1 << 16);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    // The "stored-" prefix keeps the originals beside their stored versions.
    put(std::string("stored-") + name, recompressed(bytes, 0, Z_DEFAULT_STRATEGY));
  }
}

// JPEG seeds at qualities from 60 to 90; the file names say which variant each call's flags and
// function select.
void jpeg_seeds() {
  const auto picture = make_pattern(16, 16, false);
  put("jpeg-baseline.jpg", make_jpeg(picture, 75, false));
  // 13x7, 9x17 and 23x5 are not multiples of 8, so the last blocks of a row or column lie partly
  // outside the picture.
  put("jpeg-grey.jpg", make_jpeg(make_pattern(13, 7, false), 75, true));
  put("jpeg-progressive.jpg", make_jpeg(picture, 75, false, true));
  put("jpeg-grey-progressive.jpg", make_jpeg(make_pattern(9, 17, false), 60, true, true));
  put("jpeg-cmyk.jpg", make_jpeg_cmyk(make_pattern(8, 8, false), 75, false));
  put("jpeg-ycck.jpg", make_jpeg_cmyk(make_pattern(8, 8, false), 75, true));
  put("jpeg-odd-size.jpg", make_jpeg(make_pattern(23, 5, false), 90, false));
}

void gif_seeds() {
  // Four colours, so each index the frame uses (0 to 3) names an entry.
  const std::vector<gif_rgb_entry> palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  gif_frame frame;
  frame.width = 6;
  frame.height = 5;
  // 30 indices, one per pixel of the 6x5 frame, cycling 0, 1, 2, 3.
  for (int i = 0; i < 30; ++i) frame.indices.push_back(uint8_t(i % 4));
  // The canvas is the frame's size; the specs below copy it and change one thing each.
  gif_spec plain{6, 5, palette, {frame}};
  put("gif-plain.gif", make_gif(plain));
  gif_spec transparent = plain;
  transparent.frames[0].transparent_index = 2;
  put("gif-transparent.gif", make_gif(transparent));
  gif_spec interlaced = plain;
  interlaced.frames[0].interlace = true;
  put("gif-interlaced.gif", make_gif(interlaced));
  // A 10x9 canvas with the 6x5 frame at (3, 2), covering columns 3 to 8 and rows 2 to 6 and
  // leaving a border, with index 0 transparent.
  gif_spec offset{10, 9, palette, {frame}};
  offset.frames[0].left = 3;
  offset.frames[0].top = 2;
  offset.frames[0].transparent_index = 0;
  put("gif-offset-frame.gif", make_gif(offset));
  // No global palette, so the frame's colours come only from its local one.
  gif_spec local{6, 5, {}, {frame}};
  local.frames[0].local_palette = palette;
  put("gif-local-palette.gif", make_gif(local));
  gif_spec two = plain;
  two.frames.push_back(frame);
  put("gif-two-frames.gif", make_gif(two));
  // A canvas and palette with no frame at all.
  put("gif-no-image.gif", make_gif(gif_spec{4, 4, palette, {}}));
}

void webp_seeds() {
  put("webp-lossless.webp", make_webp(make_pattern(8, 6, true), true));
  put("webp-lossy-alpha.webp", make_webp(make_pattern(8, 6, true), false));
  put("webp-lossy.webp", make_webp(make_pattern(12, 10, false), false));
  // An 8x8 canvas with two 4x4 frames at (0, 0) and (2, 2), which overlap in a 2x2 square.
  put("webp-animated.webp",
      make_animated_webp(8, 8,
                         {{make_pattern(4, 4, true), 0, 0}, {make_pattern(4, 4, false), 2, 2}}));
}

// A PDF of `objects` (numbered from 1, the first the catalog), its
// cross-reference table giving each one's byte offset.
std::vector<uint8_t> pdf_file(const std::vector<std::string>& objects) {
  // Offsets are counted from the first byte of this string, so the header's length is part of
  // every offset.
  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Each offset is where the object's "N 0 obj" line starts, which is what its cross-reference
    // entry must point at.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  // startxref must give the offset of the "xref" keyword itself.
  const size_t xref = out.size();
  // Object 0 heads the free list, so the table has one entry more than there are objects: two
  // objects give "0 3".
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const size_t at : offsets) {
    // Every entry is exactly 20 bytes: a 10-digit offset, space, 5-digit generation, space, "n",
    // space and newline; 24 leaves room for the terminating zero.
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
    out += entry;
  }
  // /Size counts object 0 too; /Root names object 1, which must therefore be the catalog.
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return {out.begin(), out.end()};
}

// /Length counts the data's bytes only; `extra` goes inside the dictionary before ">>" and must
// begin with a space, as every caller's does.
std::string pdf_stream(const std::string& data, const std::string& extra = "") {
  return "<< /Length " + std::to_string(data.size()) + extra + " >>\nstream\n" + data +
         "\nendstream";
}

std::string deflated(const std::string& data) {
  // compressBound is the largest output compress2 can produce; size goes in as capacity and comes
  // back as the length written.
  uLongf size = compressBound(uLong(data.size()));
  std::string out(size, '\0');
  // compress2 at level 9 writes a zlib stream, the form /FlateDecode reads.
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), 9) != Z_OK) {
    std::abort();
  }
  out.resize(size);
  return out;
}

// One page drawing `content` with `resources`, and more objects from 5 on.
std::vector<uint8_t> pdf_page(const std::string& content, const std::string& page_extra = "",
                              const std::string& resources = "",
                              const std::vector<std::string>& more = {}) {
  // Objects 1 to 4 are always catalog, page tree, page and content stream, so entries of `more`
  // become objects 5 on and references in page_extra and resources must match that numbering. The
  // page is 64 by 64 units.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 64 64] " + page_extra + " /Resources << " +
          resources + " >> /Contents 4 0 R >>",
      pdf_stream(content)};
  objects.insert(objects.end(), more.begin(), more.end());
  return pdf_file(objects);
}

// Pages that between them use what our side of PDF looks at (the page's
// boxes and rotation, Illustrator's placeholder) and the kinds of content
// poppler draws: paths, transparency, text, images, forms, annotations.
void pdf_seeds() {
  // A background rectangle, a closed Bezier shape, a rectangle filled through the /half graphics
  // state, and a stroked line.
  const std::string shapes =
      "0.9 0.9 1 rg 0 0 64 64 re f\n0.7 0.2 0.2 rg 22 38 m 31 38 39 30 39 21 c 39 12 31 4 22 4 c "
      "f\n/half gs 0.1 0.5 0.3 rg 34 3 27 31 re f\n0 0 0 RG 1.5 w 4 60 m 30 40 l s\n";
  // /ca 0.5 halves the fill opacity of what is drawn after "/half gs".
  const std::string half = "/ExtGState << /half << /ca 0.5 >> >>";
  put("pdf-shapes.pdf", pdf_page(shapes, "", half));
  // The same page turned 90 degrees and cropped to a box inside its media box.
  put("pdf-rotated-cropped.pdf", pdf_page(shapes, "/Rotate 90 /CropBox [8 4 60 40]", half));
  // Built with pdf_file directly so the content stream can carry /Filter /FlateDecode; this page
  // has no /Resources entry.
  put("pdf-compressed.pdf",
      pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 64 64] /Contents 4 0 R >>",
                pdf_stream(deflated(shapes), " /Filter /FlateDecode")}));
  // Object 5 is a standard Type1 font, known to the content as /F1.
  put("pdf-text.pdf", pdf_page("BT /F1 20 Tf 4 30 Td (Ab) Tj ET\n", "", "/Font << /F1 5 0 R >>",
                               {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
  std::string pixels;
  // A 4 x 4 image with three DeviceRGB components at 8 bits needs exactly these 48 bytes.
  for (int i = 0; i < 48; ++i) pixels += char(i * 37 % 256);
  // The cm maps the unit-square image to 48 by 48 units at (8, 8); q and Q keep that from scaling
  // the form drawn after it.
  put("pdf-image-form.pdf",
      pdf_page("q 48 0 0 48 8 8 cm /Im Do Q /Fm Do\n", "", "/XObject << /Im 5 0 R /Fm 6 0 R >>",
               {pdf_stream(pixels,
                           " /Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace "
                           "/DeviceRGB /BitsPerComponent 8"),
                pdf_stream("1 0 0 rg 0 0 10 10 re f",
                           " /Type /XObject /Subtype /Form /BBox [0 0 "
                           "64 64]")}));
  // Object 5 is the normal appearance of object 6, the Square annotation that /Annots lists; /F 4
  // sets its print flag.
  put("pdf-annotated.pdf",
      pdf_page(
          shapes, "/Annots [6 0 R]", half,
          {pdf_stream("1 0 0 RG 3 w 2 2 28 28 re S",
                      " /Type /XObject /Subtype /Form /BBox [0 0 32 32]"),
           "<< /Type /Annot /Subtype /Square /Rect [16 16 48 48] /F 4 /AP << /N 5 0 R >> >>"}));
  // The placeholder text in tiny type, with /PieceInfo pointing at object 6, whose private data is
  // the stream at object 7.
  put("pdf-illustrator-placeholder.ai",
      pdf_page("BT /F1 2 Tf 2 30 Td (This is an Adobe Illustrator File that was) Tj 0 -3 Td "
               "(saved without PDF Content.) Tj ET\n",
               "/PieceInfo << /Illustrator 6 0 R >>", "/Font << /F1 5 0 R >>",
               {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                "<< /Private << /AIPrivateData1 7 0 R >> >>", pdf_stream("%AI data")}));
}

// Small documents that between them use most of what librsvg draws: shapes
// and paths, gradients, patterns, clipping, masks, filters, text, <use>,
// CSS, entities, and every way of giving (or not giving) a size.
void svg_seeds() {
  // Used by every document but the prefixed one, which binds the SVG namespace to a prefix
  // instead.
  const std::string ns = "xmlns=\"http://www.w3.org/2000/svg\"";
  // Order matters: the svgz files below pick documents from this list by index.
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"svg-square.svg", "<svg " + ns +
                             " width=\"16\" height=\"16\"><rect x=\"2\" y=\"2\" width=\"12\" "
                             "height=\"12\" fill=\"#c00\"/></svg>"},
      {"svg-viewbox-only.svg",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg " + ns +
           " viewBox=\"0 0 40 20\"><circle cx=\"20\" cy=\"10\" r=\"9\" fill=\"teal\" "
           "stroke=\"black\" stroke-width=\"0.3\"/></svg>"},
      {"svg-no-size.svg", "<svg " + ns +
                              "><path d=\"M10 10 L30 12 Q40 40 12 30 Z M15 15 h5 v5 h-5 z\" "
                              "fill-rule=\"evenodd\"/></svg>"},
      {"svg-mm-units.svg",
       "<svg " + ns +
           " width=\"10mm\" height=\"5mm\" viewBox=\"0 0 10 5\"><ellipse "
           "cx=\"5\" cy=\"2.5\" rx=\"4\" ry=\"2\" fill-opacity=\"0.5\"/></svg>"},
      {"svg-gradients.svg",
       "<svg " + ns +
           " width=\"32\" height=\"32\"><defs><linearGradient id=\"a\" x1=\"0\" x2=\"1\" "
           "gradientTransform=\"rotate(30)\"><stop offset=\"0\" stop-color=\"red\"/><stop "
           "offset=\"1\" stop-color=\"blue\" "
           "stop-opacity=\"0.2\"/></linearGradient><radialGradient "
           "id=\"b\" href=\"#a\" fx=\"0.3\" spreadMethod=\"reflect\"/></defs><rect width=\"32\" "
           "height=\"16\" fill=\"url(#a)\"/><rect y=\"16\" width=\"32\" height=\"16\" "
           "fill=\"url(#b)\"/></svg>"},
      {"svg-pattern-clip-mask.svg",
       "<svg " + ns +
           " width=\"24\" height=\"24\"><defs><pattern id=\"p\" width=\"4\" height=\"4\" "
           "patternUnits=\"userSpaceOnUse\"><rect width=\"2\" height=\"2\"/></pattern><clipPath "
           "id=\"c\"><circle cx=\"12\" cy=\"12\" r=\"10\"/></clipPath><mask id=\"m\"><rect "
           "width=\"24\" height=\"24\" fill=\"white\" opacity=\"0.6\"/></mask></defs><g "
           "clip-path=\"url(#c)\" mask=\"url(#m)\"><rect width=\"24\" height=\"24\" "
           "fill=\"url(#p)\"/></g></svg>"},
      {"svg-filters.svg",
       "<svg " + ns +
           " width=\"20\" height=\"20\"><filter id=\"f\"><feGaussianBlur stdDeviation=\"1.5\" "
           "result=\"b\"/><feOffset dx=\"1\" dy=\"1\"/><feColorMatrix type=\"saturate\" "
           "values=\"0.5\"/><feComposite in2=\"b\" operator=\"over\"/></filter><rect x=\"4\" "
           "y=\"4\" width=\"12\" height=\"12\" fill=\"orange\" filter=\"url(#f)\"/></svg>"},
      {"svg-use-style.svg",
       "<svg " + ns +
           " xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"30\" height=\"10\"><style>.k { "
           "fill: green; stroke: #000; stroke-dasharray: 1 0.5 } #r:hover { fill: red "
           "}</style><defs><g id=\"d\"><rect class=\"k\" width=\"8\" height=\"8\" "
           "rx=\"2\"/></g></defs><use "
           "xlink:href=\"#d\"/><use href=\"#d\" x=\"10\" transform=\"skewX(10)\"/><use "
           "href=\"#d\" x=\"20\" opacity=\"0.5\"/></svg>"},
      {"svg-text.svg", "<svg " + ns +
                           " width=\"40\" height=\"16\"><text x=\"2\" y=\"12\" font-size=\"12\" "
                           "font-family=\"sans-serif\">Ab<tspan dy=\"-2\" "
                           "font-weight=\"bold\">c</tspan></text></svg>"},
      {"svg-markers-polyline.svg",
       "<svg " + ns +
           " viewBox=\"0 0 10 10\"><marker id=\"m\" markerWidth=\"2\" markerHeight=\"2\" "
           "refX=\"1\" refY=\"1\"><circle cx=\"1\" cy=\"1\" r=\"1\"/></marker><polyline "
           "points=\"1,1 5,9 9,1\" fill=\"none\" stroke=\"navy\" marker-mid=\"url(#m)\" "
           "stroke-linejoin=\"round\"/><path d=\"M1 5 A3 2 30 1 1 9 5\" stroke=\"red\" "
           "fill=\"none\"/></svg>"},
      {"svg-doctype-entities.svg",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- drawn by hand -->\n<!DOCTYPE svg [\n  <!ENTITY c "
       "\"#3a6\">\n]>\n<svg " +
           ns + " width=\"8\" height=\"8\"><rect width=\"8\" height=\"8\" fill=\"&c;\"/></svg>"},
      {"svg-embedded-image.svg",
       "<svg " + ns +
           " width=\"4\" height=\"4\"><image width=\"4\" height=\"4\" "
           "href=\"data:image/"
           "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8"
           "DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==\"/></svg>"},
      {"svg-prefixed.svg",
       "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\" width=\"6\" height=\"3\"><s:rect width=\"3\" "
       "height=\"3\"/></s:svg>"},
  };
  for (const auto& [name, text] : documents) {
    put(name, std::vector<uint8_t>(text.begin(), text.end()));
  }
  // Index 4 is svg-gradients.svg and index 2 svg-no-size.svg; inserting or removing entries before
  // them would put other documents under these names.
  put("svgz-gradients.svgz", make_gzip(documents[4].second));
  put("svgz-no-size.svgz", make_gzip(documents[2].second));
}

// Icons and cursors: PNG and DIB entries of every depth, sizes that repeat,
// a largest entry that is not square, and a cursor's hotspot.
void ico_seeds() {
  // Below 9 bits the pixels are first repainted so the picture has no more colours than the
  // palette can hold.
  const auto dib = [](uint32_t w, uint32_t h, int bits) {
    iconmill::rgba_picture p = make_pattern(w, h, true);
    if (bits <= 8) {  // few enough colours for the palette
      const uint32_t colours = 1u << bits;
      for (size_t i = 0; i < p.pixels.size(); i += 4) {
        // i / 4 is the pixel number; times 5, modulo the colour count, then spread over 0 to 255.
        // At 4 bits (16 colours, step 17), pixel 7 gives 35 % 16 = 3 and k = 51, so the pixel is
        // (51, 51, 204).
        const uint8_t k = uint8_t(i / 4 * 5 % colours * (255 / (colours - 1)));
        p.pixels[i] = p.pixels[i + 1] = k;
        p.pixels[i + 2] = uint8_t(255 - k);
        // Every third pixel (byte offset divisible by 12) is fully transparent, the rest opaque.
        p.pixels[i + 3] = i % 12 == 0 ? 0 : 255;
      }
    }
    return ico_image{make_icon_dib(p, bits), w, h, 1, uint16_t(bits)};
  };
  const auto png = [](uint32_t w, uint32_t h) {
    // A PNG entry sets only its data and size; the other fields keep their defaults.
    return ico_image{make_png(make_pattern(w, h, true)), w, h};
  };
  put("ico-png.ico", make_ico({png(16, 16)}));
  for (int bits : {1, 4, 8, 24, 32}) {
    put("ico-dib-" + std::to_string(bits) + "bit.ico", make_ico({dib(8, 8, bits)}));
  }
  // Six entries of different sizes and kinds, among them a 20x12 PNG wider than it is tall.
  put("ico-mixed.ico", make_ico({dib(16, 16, 32), png(8, 8), dib(8, 8, 4), dib(4, 4, 1),
                                 png(20, 12), dib(6, 6, 24)}));
  // Three entries all 8x8: 8-bit, PNG and 32-bit.
  put("ico-same-size.ico", make_ico({dib(8, 8, 8), png(8, 8), dib(8, 8, 32)}));
  // 32 bits whose alpha is zero everywhere: the AND mask decides.
  ico_image mask_only = dib(8, 8, 1);
  iconmill::rgba_picture masked = make_pattern(8, 8, false);
  // Clears the alpha of every fifth pixel (byte 3, then every 20 bytes) in the picture that is
  // encoded next.
  for (size_t i = 3; i < masked.pixels.size(); i += 20) masked.pixels[i] = 0;
  mask_only.data = make_icon_dib(masked, 32);
  // The encoded data starts with a 40-byte BITMAPINFOHEADER followed by 8*8 four-byte pixels; byte
  // 3 of each is alpha, cleared here in every pixel of the encoded data.
  for (size_t i = 40 + 3; i < 40 + 8 * 8 * 4; i += 4) mask_only.data[i] = 0;
  put("ico-dib-mask-only.ico", make_ico({mask_only}));
  // In a cursor's directory the planes and bit count fields hold the hotspot, here (2, 5).
  ico_image hotspot = dib(8, 8, 32);
  hotspot.planes = 2;
  hotspot.bits = 5;
  put("cur-dib.cur", make_ico({hotspot, png(4, 4)}, true));
}

// header_size picks the header variant (12, 40, 64, 108 and 124 appear below); a negative height
// stores rows top-down.
bmp_spec bmp_of(uint32_t header_size, int32_t width, int32_t height, uint32_t bits,
                uint32_t compression = 0) {
  bmp_spec s;
  s.header_size = header_size;
  s.width = width;
  s.height = height;
  s.bits = bits;
  s.compression = compression;
  return s;
}

void bmp_seeds() {
  const std::vector<uint32_t> colours = {0x000000, 0xff0000, 0x00ff80, 0x1234ab, 0xffffff};
  // Indices below `modulo`, or stored values within `mask`.
  const auto indices = [](const bmp_spec& s, uint32_t modulo) {
    std::vector<uint32_t> v;
    // The absolute height, so top-down files get the right pixel count.
    const int32_t n = s.width * (s.height < 0 ? -s.height : s.height);
    // Adding the row number shifts the pattern each row: for width 5 and modulo 5, i = 5 (row 1,
    // column 0) gives (35 + 1) % 5 = 1.
    for (int32_t i = 0; i < n; ++i) v.push_back(uint32_t(i * 7 + i / s.width) % modulo);
    return v;
  };
  const auto stored = [](const bmp_spec& s, uint32_t mask) {
    std::vector<uint32_t> v;
    // With a negative height the product is negative and nothing is pushed; every caller of fields
    // passes a positive height.
    for (int32_t i = 0; i < s.width * s.height; ++i)
      v.push_back((uint32_t(i) * 2654435761u) & mask);
    return v;
  };
  const auto indexed = [&](const std::string& name, bmp_spec s, std::vector<uint32_t> palette,
                           uint32_t colours_used) {
    s.palette = std::move(palette);
    s.colours_used = colours_used;
    // Indices are bounded by the palette's own size, so a short palette still gets only indices it
    // holds.
    s.pixels = indices(s, uint32_t(s.palette.size()));
    put(name, make_bmp(s));
  };
  const auto fields = [&](const std::string& name, bmp_spec s, std::array<uint32_t, 4> masks) {
    s.masks = masks;
    // 16-bit pixels take values up to 0xffff, 32-bit ones any value; the masks then decide which
    // bits form each channel.
    s.pixels = stored(s, s.bits == 16 ? 0xffff : 0xffffffff);
    put(name, make_bmp(s));
  };
  put("bmp-24.bmp", make_bmp(make_pattern(7, 5, false), false));
  put("bmp-v5-bgra.bmp", make_bmp(make_pattern(6, 4, true), true));
  // Core header with a full 256-entry palette of one colour and colours_used 0.
  indexed("bmp-core-8.bmp", bmp_of(12, 5, 3, 8), std::vector<uint32_t>(256, 0x336699), 0);
  indexed("bmp-os2-64-4.bmp", bmp_of(64, 5, 3, 4), colours, 5);
  indexed("bmp-1bit.bmp", bmp_of(40, 11, 3, 1), {0x000000, 0xffffff}, 0);
  // 4 bits allow 16 entries; this palette has 5 and colours_used says so.
  indexed("bmp-4bit-short-palette.bmp", bmp_of(40, 5, 3, 4), colours, 5);
  indexed("bmp-8bit-top-down.bmp", bmp_of(40, 5, -3, 8), colours, 5);
  fields("bmp-555.bmp", bmp_of(40, 5, 3, 16), {});
  fields("bmp-565.bmp", bmp_of(40, 5, 3, 16, 3), {0xf800, 0x07e0, 0x001f, 0});
  fields("bmp-v4-argb4444.bmp", bmp_of(108, 5, 3, 16, 3), {0x0f00, 0x00f0, 0x000f, 0xf000});
  // 32 bits with no bit fields, so each pixel's fourth byte is filled but given no channel.
  fields("bmp-32-fourth-byte.bmp", bmp_of(40, 4, 3, 32), {});
  // Compression 6 supplies four masks, alpha included, with red in the second byte and alpha in
  // the lowest.
  fields("bmp-alphabitfields.bmp", bmp_of(40, 4, 3, 32, 6), {0xff00, 0xff0000, 0xff000000, 0xff});
  // Ten bits each for red, green and blue and two for alpha.
  fields("bmp-v5-10bit.bmp", bmp_of(124, 4, 3, 32, 3),
         {0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000});
  // RLE: runs, an odd absolute run, a delta, an early end of line, the end.
  bmp_spec rle8 = bmp_of(40, 6, 4, 8, 1);
  rle8.palette = colours;
  rle8.colours_used = 5;
  // Traced from the start: 3 of index 1, an absolute run of 3 (2, 3, 4) with a pad byte since its
  // length is odd, filling all 6 pixels; end of line; a delta of 2 across and 1 line on; 2 of
  // index 4; an early end of line; 6 of index 3 filling the last line; end of bitmap.
  rle8.encoded = {3, 1, 0, 3, 2, 3, 4, 0, 0, 0, 0, 2, 2, 1, 2, 4, 0, 0, 6, 3, 0, 1};
  put("bmp-rle8.bmp", make_bmp(rle8));
  bmp_spec rle4 = bmp_of(40, 7, 3, 4, 2);
  rle4.palette = colours;
  rle4.colours_used = 5;
  // 7 pixels alternating 1 and 2 fill the first line; end of line; an absolute run of 5 nibbles
  // (3, 4, 0, 1, 2) in 3 bytes plus a pad byte; a delta of 1 across; 3 of index 4; end of bitmap,
  // so the third line is never written.
  rle4.encoded = {7, 0x12, 0, 0, 0, 5, 0x34, 0x01, 0x20, 0, 0, 2, 1, 0, 3, 0x44, 0, 1};
  put("bmp-rle4.bmp", make_bmp(rle4));
}

// Every layout the TIFF decoder reads, at 9 x 8 px: both of its ways through
// (samples converted here, libtiff's RGBA interface), strips and tiles,
// planes, every depth of grey, alpha of both kinds and the compressions.
void tiff_seeds() {
  struct variant {
    const char* name;
    uint16_t photometric, bits, samples;
    std::vector<uint16_t> extra;
    bool separate = false;
    uint32_t tile = 0;
    uint16_t compression = 1;
    uint16_t predictor = 1;
  };
  // TIFF tag values: photometric 0 white-is-zero, 1 black-is-zero, 2 RGB, 3 palette, 5 separated,
  // 6 YCbCr; extra sample 0 unspecified, 1 associated, 2 unassociated; predictor 2 horizontal
  // differencing; the compression numbers match the names.
  const variant variants[] = {
      {"grey1-g4", 0, 1, 1, {}, false, 0, 4},
      {"grey1-g3", 0, 1, 1, {}, false, 0, 3},
      {"grey4", 1, 4, 1, {}},
      {"grey12-lzw", 1, 12, 1, {}, false, 0, 5},
      {"grey16-deflate-predictor", 1, 16, 1, {}, false, 0, 8, 2},
      {"greyalpha8-packbits", 1, 8, 2, {2}, false, 0, 32773},
      {"palette4", 3, 4, 1, {}},
      {"palette8-tiled", 3, 8, 1, {}, false, 16},
      {"rgb8-lzw-predictor", 2, 8, 3, {}, false, 0, 5, 2},
      {"rgb8-separate", 2, 8, 3, {}, true},
      {"rgb8-tiled-separate-zstd", 2, 8, 3, {}, true, 16, 50000},
      {"rgb16-lzma", 2, 16, 3, {}, false, 0, 34925},
      {"rgba8-unassociated", 2, 8, 4, {2}, false},
      {"rgba16-associated-tiled", 2, 16, 4, {1}, false, 16},
      {"rgba8-webp", 2, 8, 4, {2}, false, 0, 50001},
      {"rgbx8-unspecified", 2, 8, 4, {0}, false},
      {"cmyk8", 5, 8, 4, {}},
      {"cmyk16-separate", 5, 16, 4, {}, true},
      {"grey8-lerc", 1, 8, 1, {}, false, 0, 34887},
      {"rgb8-jpeg", 2, 8, 3, {}, false, 0, 7},
      {"ycbcr-jpeg", 6, 8, 3, {}, false, 0, 7},
      {"ycbcr-jpeg-tiled", 6, 8, 3, {}, false, 16, 7},
      {"ycbcr-2x2", 6, 8, 3, {}},
  };
  for (const variant& v : variants) {
    tiff_spec s;
    s.width = 9;
    s.height = 8;  // whole YCbCr subsampling blocks
    s.photometric = v.photometric;
    s.bits = v.bits;
    s.samples = v.samples;
    s.extra = v.extra;
    s.separate = v.separate;
    // A 16x16 tile covers the whole 9x8 picture.
    s.tile_width = s.tile_height = v.tile;
    // JPEG wants whole blocks of 8 (16 for YCbCr) rows.
    s.rows_per_strip = v.compression == 7 ? 0 : 4;
    s.compression = v.compression;
    s.predictor = v.predictor;
    // Non-JPEG YCbCr is written with 2x2 subsampling; JPEG YCbCr keeps the spec's default.
    if (v.photometric == 6 && v.compression != 7) s.subsampling[0] = s.subsampling[1] = 2;
    const uint32_t top = (1u << v.bits) - 1;
    // One value per sample per pixel whatever the planar layout: 9*8*3 = 216 for RGB.
    for (uint32_t i = 0; i < s.width * s.height * s.samples; ++i) {
      s.values.push_back(uint16_t((i * 2654435761u >> 7) % (top + 1)));
    }
    if (v.photometric == 3) {
      // TIFF's colour map holds all reds, then greens, then blues, 2^bits each: 48 values at 4
      // bits, 768 at 8; i * 4099 wraps in 16 bits.
      for (uint32_t i = 0; i < 3 * (top + 1); ++i) s.colour_map.push_back(uint16_t(i * 4099));
    }
    put(std::string("tiff-") + v.name + ".tif", make_tiff(s));
  }
  // The rarer container options on one file: BigTIFF, big-endian, orientation 3 (rotated 180
  // degrees) and a second page, other fields at their defaults.
  tiff_spec odd;
  odd.width = 5;
  odd.height = 3;
  // 5 * 3 pixels of three values each, i * 17 wrapped at 256.
  odd.values.assign(5 * 3 * 3, 0);
  for (size_t i = 0; i < odd.values.size(); ++i) odd.values[i] = uint16_t(i * 17 % 256);
  odd.orientation = 3;
  odd.big_endian = true;
  odd.bigtiff = true;
  odd.second_page = true;
  put("tiff-bigtiff-big-endian-two-pages.tif", make_tiff(odd));
}

// AVIF, HEIF, JPEG XL and JPEG 2000 seeds are files that avifenc, heif-enc,
// cjxl and opj_compress made, committed in fuzz/seeds/ beside this program,
// and copied (the arm64 comparison converts them under qemu too).
void avif_seeds() {
  namespace fs = std::filesystem;
  // The directory is found from the source file's own path, so that source tree must be present
  // when the program runs; if it is absent, directory_iterator throws.
  for (const auto& entry : fs::directory_iterator(fs::path(__FILE__).parent_path() / "seeds")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("avif-") || name.starts_with("heif-") || name.starts_with("jxl-") ||
        name.starts_with("jp2-")) {
      // Overwriting lets the program run again into the same directory.
      fs::copy_file(entry.path(), out_dir + "/" + name, fs::copy_options::overwrite_existing);
    }
  }
}

// ---- PSD and PSB ---------------------------------------------------------------

struct psd_spec {
  uint16_t version = 1;  // 2: PSB
  uint16_t mode = 3;     // RGB
  uint16_t depth = 8;
  uint16_t channels = 3;
  uint32_t width = 7;
  uint32_t height = 5;
  uint16_t compression = 1;  // RLE
  // A negative count is written too, as its 16-bit two's complement.
  int16_t layers = 0;        // the layer count; 0 for an empty section
};

// Appends the low `bytes` bytes of x, most significant first: put_be(v, 0x0421, 2) appends 0x04,
// 0x21.
void put_be(std::vector<uint8_t>& v, uint64_t x, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}

// PackBits: runs of 3 or more as repeats, the rest as literals.
std::vector<uint8_t> packbits(const std::vector<uint8_t>& row) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < row.size()) {
    size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 3) {
      // 257 - run is a repeat's count byte: 3 gives 254, 128 gives 129.
      out.push_back(uint8_t(257 - run));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    // Here the run is below 3, so row[i] starts no triple and the loop takes at least one byte; n
    // - 1 never wraps.
    size_t n = 0;
    // A literal stops before three equal bytes, which the next pass repeats, or at 128 bytes: {5,
    // 5, 5, 1, 2} becomes 254, 5, then 1, 1, 2.
    while (
        i + n < row.size() && n < 128 &&
        !(i + n + 2 < row.size() && row[i + n] == row[i + n + 1] && row[i + n] == row[i + n + 2])) {
      ++n;
    }
    out.push_back(uint8_t(n - 1));
    out.insert(out.end(), row.begin() + long(i), row.begin() + long(i + n));
    i += n;
  }
  return out;
}

// A resource block: signature, id, name, data length, then the data padded to an even size.
std::vector<uint8_t> psd_resource(uint16_t id, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> r = {'8', 'B', 'I', 'M'};
  put_be(r, id, 2);
  // A zero-length name plus its pad byte take two bytes.
  put_be(r, 0, 2);  // an empty name, padded
  // The recorded length leaves out the pad byte added below.
  put_be(r, data.size(), 4);
  r.insert(r.end(), data.begin(), data.end());
  if (data.size() % 2) r.push_back(0);
  return r;
}

std::vector<uint8_t> make_psd(const psd_spec& s, const std::vector<uint8_t>& colour_data = {},
                              const std::vector<uint8_t>& resources = {}) {
  // PSB widens the layer section's length fields from 4 bytes to 8.
  const int big = s.version == 2 ? 8 : 4;
  std::vector<uint8_t> f = {'8', 'B', 'P', 'S'};
  put_be(f, s.version, 2);
  put_be(f, 0, 6);
  put_be(f, s.channels, 2);
  put_be(f, s.height, 4);
  put_be(f, s.width, 4);
  put_be(f, s.depth, 2);
  put_be(f, s.mode, 2);
  put_be(f, colour_data.size(), 4);
  f.insert(f.end(), colour_data.begin(), colour_data.end());
  put_be(f, resources.size(), 4);
  f.insert(f.end(), resources.begin(), resources.end());
  if (s.layers == 0) {
    put_be(f, 0, big);
  } else {
    // The length covers the layer-info length field, the 2-byte count and the 4-byte zero global
    // mask length that follow.
    put_be(f, uint64_t(big) + 2 + 4, big);  // layer info of a count alone, no global mask
    put_be(f, 2, big);
    // -1 goes out as 0xFFFF.
    put_be(f, uint16_t(s.layers), 2);
    put_be(f, 0, 4);
  }
  put_be(f, s.compression, 2);
  // Bytes per row, rounded up: 13 pixels at 1 bit take 2, 7 pixels at 16 bits take 14.
  const size_t row_bytes = (size_t{s.width} * s.depth + 7) / 8;
  std::vector<std::vector<uint8_t>> rows;
  // Rows are channel-major: all rows of the first channel, then the next.
  for (uint32_t r = 0; r < uint32_t{s.channels} * s.height; ++r) {
    std::vector<uint8_t> row(row_bytes);
    for (size_t i = 0; i < row_bytes; ++i) {
      // The second half of each row is one repeated byte, giving packbits runs; the first half
      // varies. With 7 bytes, bytes 3 to 6 hold r * 40.
      row[i] = i >= row_bytes / 2 ? uint8_t(r * 40) : uint8_t((r * 131 + i) * 2654435761u >> 9);
    }
    rows.push_back(s.compression == 1 ? packbits(row) : row);
  }
  if (s.compression == 1) {
    // For RLE, every row's packed length comes first (2 bytes in PSD, 4 in PSB), before any row
    // data; raw data has no such table.
    for (const auto& row : rows) put_be(f, row.size(), s.version == 2 ? 4 : 2);
  }
  for (const auto& row : rows) f.insert(f.end(), row.begin(), row.end());
  return f;
}

// A document of `channels` 7x5 planes (or `width` wide), of version 1 (PSD)
// or 2 (PSB).
psd_spec psd_of(uint16_t mode, uint16_t depth, uint16_t channels, uint16_t compression,
                int16_t layers = 0, uint16_t version = 1, uint32_t width = 7) {
  // Height and any field not passed keep psd_spec's defaults.
  psd_spec s;
  s.mode = mode;
  s.depth = depth;
  s.channels = channels;
  s.compression = compression;
  s.layers = layers;
  s.version = version;
  s.width = width;
  return s;
}

void psd_seeds() {
  enum : uint16_t { raw = 0, rle = 1 };
  put("psd-rgb8-rle.psd", make_psd(psd_of(3, 8, 3, rle)));
  put("psd-rgb8-raw.psd", make_psd(psd_of(3, 8, 3, raw)));
  put("psd-rgba16-rle.psd", make_psd(psd_of(3, 16, 4, rle, -1)));
  put("psd-grey8-raw.psd", make_psd(psd_of(1, 8, 1, raw)));
  put("psd-greya8-rle.psd", make_psd(psd_of(1, 8, 2, rle, -1)));
  // Duotone with two bytes of colour mode data.
  put("psd-duotone16-rle.psd", make_psd(psd_of(8, 16, 1, rle), {0, 0}));
  put("psd-cmyk8-rle.psd", make_psd(psd_of(4, 8, 4, rle)));
  put("psd-cmyka16-raw.psd", make_psd(psd_of(4, 16, 5, raw, -1)));
  // 13 pixels at 1 bit: each row is 2 bytes with 3 bits unused.
  put("psd-bitmap-rle.psd", make_psd(psd_of(0, 1, 1, rle, 0, 1, 13)));
  // 256 three-byte colours; i * 7 wraps at 256.
  std::vector<uint8_t> palette(768);
  for (size_t i = 0; i < palette.size(); ++i) palette[i] = uint8_t(i * 7);
  put("psd-indexed-rle.psd", make_psd(psd_of(2, 8, 1, rle), palette, psd_resource(1047, {0, 5})));
  // Version info: hasRealMergedData 1, then the writer's and reader's names.
  const std::vector<uint8_t> version = {0, 0, 0, 1, 1, 0,   0, 0, 1, 0, 'x',
                                        0, 0, 0, 1, 0, 'y', 0, 0, 0, 1};
  // Five channels in an RGB document, two beyond its colour channels.
  put("psd-rgb8-version-info.psd",
      make_psd(psd_of(3, 8, 5, rle), {}, psd_resource(0x0421, version)));
  // Version 2 switches make_psd to PSB lengths throughout.
  put("psb-rgba8-rle.psb", make_psd(psd_of(3, 8, 4, rle, -1, 2)));
  put("psb-rgb16-raw.psb", make_psd(psd_of(3, 16, 3, raw, 0, 2)));
}

void qoi_seeds() {
  put("qoi-rgba.qoi", make_qoi(make_pattern(9, 5, true), 4));
  put("qoi-rgb.qoi", make_qoi(make_pattern(9, 5, false), 3));
  rgba_picture flat = make_pattern(70, 2, false);
  // The first 60 pixels (240 bytes) of the 70-wide first row become the same opaque grey, a run
  // for QOI to encode; the rest keep the pattern.
  for (size_t i = 0; i < 60 * 4; ++i) flat.pixels[i] = uint8_t(i % 4 == 3 ? 255 : 40);
  put("qoi-runs.qoi", make_qoi(flat, 4));
}

void pnm_seeds() {
  const rgba_picture opaque = make_pattern(11, 4, false);
  const rgba_picture alpha = make_pattern(5, 3, true);
  put("pnm-p1.pbm", make_pnm(opaque, 1, 1));
  // Plain grey with a maxval above 255.
  put("pnm-p2.pgm", make_pnm(opaque, 2, 1000));
  put("pnm-p3.ppm", make_pnm(make_pattern(5, 3, false), 3, 255));
  put("pnm-p4.pbm", make_pnm(opaque, 4, 1));
  // Raw grey at maxval 65535, two bytes per sample.
  put("pnm-p5-16.pgm", make_pnm(opaque, 5, 65535));
  put("pnm-p6.ppm", make_pnm(opaque, 6, 255));
  // Samples of maxval 7 must be scaled to the 8-bit range.
  put("pnm-p6-maxval-7.ppm", make_pnm(opaque, 6, 7));
  // The tuple type string tells the reader which channels each pixel has.
  put("pnm-pam-rgba.pam", make_pam(alpha, "RGB_ALPHA", 255));
  put("pnm-pam-grey-alpha-16.pam", make_pam(alpha, "GRAYSCALE_ALPHA", 4095));
  put("pnm-pam-bw.pam", make_pam(alpha, "BLACKANDWHITE", 1));
}

void tga_seeds() {
  const rgba_picture alpha = make_pattern(7, 4, true);
  const rgba_picture opaque = make_pattern(7, 4, false);
  // Options are named fields; those not given keep make_tga's defaults.
  put("tga-32-top.tga", make_tga(alpha, {}));
  put("tga-24-bottom.tga", make_tga(opaque, {.depth = 24, .top_down = false}));
  put("tga-16-right-to-left.tga", make_tga(alpha, {.depth = 16, .right_to_left = true}));
  put("tga-15-rle.tga", make_tga(opaque, {.type = 10, .depth = 15}));
  put("tga-32-rle-bottom.tga", make_tga(alpha, {.type = 10, .top_down = false}));
  put("tga-mapped-24.tga", make_tga(opaque, {.type = 1, .depth = 8}));
  put("tga-mapped-16-rle.tga",
      make_tga(opaque, {.type = 9, .depth = 8, .map_bits = 16, .top_down = false}));
  put("tga-mapped-32.tga", make_tga(alpha, {.type = 1, .depth = 8, .map_bits = 32}));
  put("tga-grey.tga", make_tga(opaque, {.type = 3, .depth = 8}));
  put("tga-grey-alpha-rle.tga", make_tga(alpha, {.type = 11, .depth = 16}));
  // Alpha pictures with attribute values 4 and 2; their names say premultiplied and ignored alpha.
  put("tga-premultiplied.tga", make_tga(alpha, {.attributes = 4}));
  put("tga-alpha-ignored.tga", make_tga(alpha, {.type = 10, .attributes = 2}));
}

}  // namespace

// ICNS: each kind of entry, small, and families of several.
void icns_seeds() {
  // A 16x16 picture with alpha and a 32x32 one without, shared by several entries.
  const iconmill::rgba_picture p16 = make_pattern(16, 16, true);
  const iconmill::rgba_picture p32 = make_pattern(32, 32, false);
  put("icns-png.icns", make_icns({{"icp4", make_png(make_pattern(8, 8, true))}}));
  // Run-length RGB with its separate 8-bit mask entry, then one with no mask.
  put("icns-rle-masked.icns", make_icns({{"is32", icns_rgb_rle(p16)}, {"s8mk", icns_mask(p16)}}));
  put("icns-rle-unmasked.icns", make_icns({{"il32", icns_rgb_rle(p32)}}));
  // it32 data is four zero bytes followed by run-length RGB of 128x128.
  put("icns-it32.icns", make_icns({{"it32", [] {
                                      std::vector<uint8_t> d(4, 0);
                                      const std::vector<uint8_t> rle =
                                          icns_rgb_rle(make_pattern(128, 128, false));
                                      d.insert(d.end(), rle.begin(), rle.end());
                                      return d;
                                    }()}}));
  put("icns-argb.icns", make_icns({{"ic04", icns_argb(p16)}}));
  // A JPEG 2000 codestream's SOC and SIZ, and a JP2 file's signature and
  // header boxes, each with a little more after them.
  std::vector<uint8_t> codestream = {0xff, 0x4f, 0xff, 0x51, 0, 41, 0, 0, 0, 0, 0, 16, 0, 0, 0, 16};
  // The codestream's opening bytes, padded with zeros to 64.
  codestream.resize(64, 0);
  std::vector<uint8_t> jp2 = {0,   0, 0,   12,  'j', 'P', ' ', ' ', 13,  10,  0x87, 10,  0,
                              0,   0, 20,  'f', 't', 'y', 'p', 'j', 'p', '2', ' ',  0,   0,
                              0,   0, 'j', 'p', '2', ' ', 0,   0,   0,   30,  'j',  'p', '2',
                              'h', 0, 0,   0,   22,  'i', 'h', 'd', 'r', 0,   0,    0,   32,
                              0,   0, 0,   32,  0,   4,   7,   7,   0,   0};
  put("icns-jp2.icns", make_icns({{"ic08", codestream}, {"ic09", jp2}, {"icp4", make_png(p16)}}));
  // A family: a table of contents, a 256-byte entry, RLE data with its mask, ARGB, PNG entries,
  // and a whole icns nested inside one entry.
  put("icns-family.icns", make_icns({{"TOC ", {0, 0, 0, 0}},
                                     {"ICN#", std::vector<uint8_t>(256, 0x55)},
                                     {"is32", icns_rgb_rle(p16)},
                                     {"s8mk", icns_mask(p16)},
                                     {"ic05", icns_argb(make_pattern(32, 32, true))},
                                     {"icp5", make_png(p32)},
                                     {"ic11", make_png(make_pattern(32, 32, true))},
                                     {"slct", make_icns({{"icp4", make_png(p16)}})}}));
}

// Every generator writes through put, so out_dir must be set first; png_seeds also reads its own
// output back.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  out_dir = argv[1];
  png_seeds();
  jpeg_seeds();
  gif_seeds();
  webp_seeds();
  svg_seeds();
  pdf_seeds();
  ico_seeds();
  icns_seeds();
  bmp_seeds();
  // Copies committed files instead of making them.
  avif_seeds();
  tiff_seeds();
  psd_seeds();
  qoi_seeds();
  pnm_seeds();
  tga_seeds();
  // The zlib failures above abort rather than return, so 0 follows only a full run.
  return 0;
}
