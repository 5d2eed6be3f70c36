#pragma once
// TIFF test inputs written in memory by libtiff itself, in any layout the
// decoder reads: every photometric interpretation, 1 to 16 bits per sample,
// strips or tiles, contiguous or separate planes, each compression libtiff
// writes. Like fixtures.h, a file that cannot be made aborts the test.

#include <cstdint>
#include <vector>

namespace iconmill::test {

struct tiff_spec {
  uint32_t width = 1;
  uint32_t height = 1;
  uint16_t photometric = 2;  // PHOTOMETRIC_*: RGB
  uint16_t bits = 8;         // per sample
  uint16_t samples = 3;      // per pixel, extra samples included
  // EXTRASAMPLE_* of each extra sample, the last ones of a pixel.
  std::vector<uint16_t> extra;
  bool separate = false;        // PLANARCONFIG_SEPARATE
  uint32_t rows_per_strip = 0;  // 0: the whole picture in one strip
  uint32_t tile_width = 0;      // tiled when both are set (multiples of 16)
  uint32_t tile_height = 0;
  uint16_t compression = 1;    // COMPRESSION_*
  uint16_t predictor = 1;      // 2: horizontal differencing, for LZW, deflate, ...
  uint16_t sample_format = 1;  // SAMPLEFORMAT_*, written when not 1 (unsigned)
  uint16_t ink_set = 0;        // INKSET_*, written when set
  uint16_t orientation = 1;    // ORIENTATION_*; 0 writes no tag
  bool big_endian = false;
  bool bigtiff = false;
  // For JPEG with photometric YCbCr, `values` are RGB: libjpeg converts.
  int jpeg_quality = 95;
  uint16_t subsampling[2] = {1, 1};  // YCbCr subsampling, for YCbCr without JPEG
  // width * height * samples values in [0, 2^bits), interleaved, rows
  // top-down, written as given (for YCbCr without JPEG: Y, Cb and Cr).
  std::vector<uint16_t> values;
  // Palette: the red, then green, then blue entries, 2^bits of each.
  std::vector<uint16_t> colour_map;
  // A second directory after the first (a page the decoder must ignore).
  bool second_page = false;
};

std::vector<uint8_t> make_tiff(const tiff_spec& recipe);

// A classic little-endian file of make_tiff()'s (header, image data, then
// the directory and the values stored outside its entries) with the
// directory and those values moved before the image data, their offsets
// changed to match: a reader that has read the directory then meets a file
// cut anywhere short inside its image data.
std::vector<uint8_t> directory_first(const std::vector<uint8_t>& file);

}  // namespace iconmill::test
