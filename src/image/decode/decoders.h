#pragma once
// One adapter per decoding library. Each takes a whole file in memory whose
// signature has already been recognised (PNG and JPEG also a file being
// read), checks the dimensions with check_dimensions() before allocating,
// and delivers 8-bit RGBA rows to a row_sink. Errors carry the library's own words in their detail
// (for PNG, decoded by our own code on libdeflate, ours), prefixed with the format's name ("PNG:
// ...").

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/file_io.h"

namespace iconmill {

// Decoders that can shrink a picture cheaply while decoding it (JPEG's DCT
// scaling) keep its longer side at least this long: twice the largest icon,
// so that every icon size is still an average over several decoded pixels.
inline constexpr uint32_t min_decoded_side = 512;

error decode_png(std::span<const uint8_t> bytes, row_sink& out);
// The same for a file being read: `start` holds its first bytes (at most 33),
// already read; the rest is read straight into the decoder's buffer.
error decode_png_file(input_file& file, std::span<const uint8_t> start, row_sink& out);
error decode_jpeg(std::span<const uint8_t> bytes, row_sink& out);
// The same for a file being read, a buffer at a time; `start` holds its first
// bytes (at most 64 KiB), already read.
error decode_jpeg_file(input_file& file, std::span<const uint8_t> start, row_sink& out);
error decode_gif(std::span<const uint8_t> bytes, row_sink& out);
error decode_webp(std::span<const uint8_t> bytes, row_sink& out);
// An SVG document's text (see svg_sniff.h), drawn at each of out.sizes() and
// put as squares; a sink that asks for no sizes is refused.
error decode_svg(std::span<const uint8_t> document, icon_sink& out);
// An icon (ICO) or cursor (CUR) file. Each of out.sizes() that the file holds
// at exactly that size (square) is put as it is drawn; when some size is not
// held, the largest entry is delivered as rows, from which that size is
// scaled. A sink that asks for no sizes gets the largest entry's rows alone.
// Shared by both builds: WIC hands over a single frame.
error decode_ico(std::span<const uint8_t> bytes, icon_sink& out);
// A BMP file (BITMAPFILEHEADER and a DIB).
error decode_bmp(std::span<const uint8_t> bytes, row_sink& out);
// The first page (IFD 0) of a TIFF file, through libtiff.
error decode_tiff(std::span<const uint8_t> bytes, row_sink& out);
// The primary image of an AVIF file, through libavif (loaded on demand).
error decode_avif(std::span<const uint8_t> bytes, row_sink& out);
// The primary image of a HEIF or HEIC file, through libheif (loaded on demand).
error decode_heif(std::span<const uint8_t> bytes, row_sink& out);

}  // namespace iconmill
