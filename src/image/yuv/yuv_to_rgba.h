#pragma once
// Y'CbCr planes, as video-coded stills (AVIF, HEIF) decode to, turned into
// 8-bit RGBA rows in integer arithmetic of our own: the libraries' own
// conversions take SIMD or floating-point paths whose rounding differs
// between processors, and an icon must be the same on all of them.

#include <cstdint>
#include <string_view>

#include "image/error.h"
#include "image/row_sink.h"

namespace iconmill {

// A decoded picture as planes. Samples of more than 8 bits are uint16 in
// the machine's byte order, at `depth` significant bits.
struct yuv_image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 8;  // 8 to 16
  // Chroma subsampling as shifts: 4:2:0 is 1, 1; 4:2:2 is 1, 0; 4:4:4 is 0, 0.
  uint32_t chroma_shift_x = 0;
  uint32_t chroma_shift_y = 0;
  bool monochrome = false;        // 4:0:0: Y alone
  const uint8_t* planes[3] = {};  // Y, Cb (U), Cr (V)
  size_t strides[3] = {};         // in bytes
  // H.273 (ISO/IEC 23091-2) MatrixCoefficients and the range flag.
  uint32_t matrix_coefficients = 2;
  bool full_range = true;
  // Optional alpha plane, at full resolution.
  const uint8_t* alpha = nullptr;
  size_t alpha_stride = 0;
  uint32_t alpha_depth = 8;
  bool alpha_full_range = true;
  bool alpha_premultiplied = false;
};

// Checks the dimensions and that the matrix is one this converts, then
// hands the picture to `out` row by row, top to bottom. Chroma planes are
// upsampled bilinearly, sited at the centre of the luma samples they cover
// (weights 9, 3, 3 and 1 sixteenths for 4:2:0), repeating the edge samples.
// MatrixCoefficients read: 0 (identity, GBR), 1 (BT.709), 2 (unspecified,
// taken as BT.601, as libavif and libheif take it), 4 (FCC), 5 and 6
// (BT.601), 7 (SMPTE 240M), 8 (YCgCo), 9 and 10 (BT.2020); others are
// refused as unsupported_image, their detail starting with `format`.
error deliver_yuv(std::string_view format, const yuv_image& image, row_sink& out);

// The same conversion written pixel by pixel from its definition: what
// deliver_yuv() must equal byte for byte (the tests compare the two). It
// is several times slower.
error deliver_yuv_plain(std::string_view format, const yuv_image& image, row_sink& out);

}  // namespace iconmill
