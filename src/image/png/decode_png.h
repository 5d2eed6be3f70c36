#pragma once
// PNG, decoded by our own code on libdeflate: every colour type and depth,
// tRNS, Adam7; every chunk's CRC is checked.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/file_io.h"

namespace iconmill {

error decode_png(std::span<const uint8_t> bytes, row_sink& out);
// The same for a file being read: `start` holds its first bytes (at most 33),
// already read; the rest is read straight into the decoder's buffer.
error decode_png_file(input_file& file, std::span<const uint8_t> start, row_sink& out);

namespace png {
// decode_png() with the image data inflated as a stream, a row at a time,
// the way pictures whose image data is too large to hold whole are read:
// for the tests, which compare the two ways on small files.
error decode_png_streamed(std::span<const uint8_t> bytes, row_sink& out);
}  // namespace png

}  // namespace iconmill
