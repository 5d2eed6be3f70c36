#pragma once

// The scaler's per-row arithmetic, each routine in plain C++ and, where the
// compiler targets SSE2, in SSE2. The two of a pair return the same bits for
// every input: the plain one performs the same float operations in the same
// order, and converts to integers the way the SSE2 instructions do. An icon
// is therefore byte for byte the same on processors without SSE2 (arm64),
// which run the plain routines. Both are built wherever SSE2 is, so that the
// tests can hold the plain ones to the SSE2 results.

#include <cstdint>
#include <span>
#include <vector>

#include "image/picture.h"

namespace iconmill::scaling {

// How the source pixels along one axis contribute to the target pixels.
// Target pixel t takes source pixels first[t] .. first[t] + count[t] - 1 with
// weights weight[offset[t] ...]; the weights of a fully covered target pixel
// sum to 1, of a partly covered one (padding edge) to its coverage.
struct axis_map {
  std::vector<uint32_t> first, count, offset;
  std::vector<float> weight;
};

// RGBA bytes to premultiplied floats: colour * (alpha * (1 / 255)), alpha
// as is. `out` holds width * 4 floats.
void premultiply_row_plain(const uint8_t* rgba, uint32_t width, float* out);

// A row of premultiplied pixels resampled across to the columns of `cols`,
// four floats per target pixel. A target pixel of three or more source
// pixels takes the inner ones with weight `whole` (that of a source pixel
// wholly inside it) applied once to their sum: inner sums are accumulated
// in two runs, odd and even pixels, added at the end.
void resample_across_plain(const axis_map& cols, float whole, const float* row, float* out);

// Premultiplied sums to 8-bit RGBA: alpha rounded, colour times (255 divided
// by the unrounded alpha), rounded; all four bytes 0 where alpha rounds to
// 0. Rounding adds 0.5 and truncates; a value that is NaN or beyond the
// range of int32 becomes 0 (the integer minimum, saturated), anything else
// is clamped to 0..255.
void unpremultiply_row_plain(const float* sums, uint32_t width, uint8_t* rgba);

#if defined(__SSE2__)
inline constexpr bool sse2_built = true;
void premultiply_row_sse2(const uint8_t* rgba, uint32_t width, float* out);
void resample_across_sse2(const axis_map& cols, float whole, const float* row, float* out);
void unpremultiply_row_sse2(const float* sums, uint32_t width, uint8_t* rgba);
#else
inline constexpr bool sse2_built = false;
#endif

// Which routines the scaler runs; where SSE2 is not built, `sse2` runs the
// plain ones.
enum class kernel_set { plain, sse2 };
inline constexpr kernel_set native_kernels = sse2_built ? kernel_set::sse2 : kernel_set::plain;

// scale_to_squares() (scale.h), which runs native_kernels, with a choice.
std::vector<rgba_picture> scale_to_squares(const rgba_picture& source,
                                           std::span<const uint32_t> sizes, kernel_set kernels);

}  // namespace iconmill::scaling
