#pragma once

// The scaler's per-row arithmetic: general routines, and fast ones that
// skip transparent pixels and take shortcuts that change no bit, each fast
// one in plain C++ and, where the compiler targets SSE2, in SSE2. All of a
// kind return the same bits for every input they are meant for: they
// perform the same float operations in the same order (the fast resampling
// is written once, lanes.h), and convert to integers the way the SSE2
// instructions do. An icon is therefore byte for byte the same on
// processors without SSE2 (arm64), which run the plain routines. All are
// built wherever SSE2 is, so that the tests can hold them to each other.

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

// Pixels begin .. end - 1 of a row: where a row's pixels that are not
// fully transparent lie, or which pixels of a row of sums may be nonzero.
struct span {
  uint32_t begin = 0, end = 0;
  bool empty() const { return begin >= end; }
};

// An axis_map whose target pixels begin .. end - 1 take `count` source
// pixels each, target pixel `begin` from source pixel `first` on and each
// the next `count` after the one before's, all with the same first weight
// and the same last weight, and whose other target pixels take none: what
// a whole ratio gives, padding included. resample_across reads no other
// weights (the inner ones are `whole`).
struct uniform_map {
  uint32_t begin = 0, end = 0, first = 0, count = 0;
  float first_weight = 0, last_weight = 0;
};

// Whether `m` is uniform, and if so as what.
bool find_uniform(const axis_map& m, uniform_map& out);

// The general routines, which the fast ones below are held to.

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

// The fast routines, in the same bits as the general ones. They rest on
// what premultiplied values are: never negative, never -0, so that a fully
// transparent pixel is four +0 floats, a sum of them is +0 and a weight
// times them +0; and alpha 255 gives the factor 1 exactly, so that an
// opaque pixel is its bytes as floats.

// premultiply_row_plain's floats for the pixels of the returned span, the
// first to the last pixel whose alpha is not 0 (empty if there is none);
// the floats outside it are not written.
span premultiply_lit_plain(const uint8_t* rgba, uint32_t width, float* out);

// resample_across_plain's sums for a row that holds premultiplied floats
// only within `lit`, its other pixels being transparent. Returns the target
// pixels that any pixel of `lit` reaches (empty if none): their sums are
// written, the others are zero and not written.
span resample_lit_plain(const axis_map& cols, float whole, const float* row, span lit, float* out);
// The same for a uniform map.
span resample_uniform_plain(const uniform_map& cols, float whole, const float* row, span lit,
                            float* out);

// For the rows down: acc[x] becomes w * across[x] (weigh_row) or acc[x] +
// w * across[x] (add_weighted_row), for x below `width`, four floats each.
void weigh_row_plain(float w, const float* across, uint32_t width, float* acc);
void add_weighted_row_plain(float w, const float* across, uint32_t width, float* acc);

// For the half-size square from pairs of rows of sums: pending[x] becomes
// sums[2x] + sums[2x + 1] (pair_sums), or 0.25 * (pending[x] + (sums[2x] +
// sums[2x + 1])) (average_pairs, a null `sums` being zeros), for x below
// `width`, four floats each.
void pair_sums_plain(const float* sums, uint32_t width, float* pending);
void average_pairs_plain(const float* sums, uint32_t width, float* pending);

#if defined(__SSE2__)
inline constexpr bool sse2_built = true;
span premultiply_lit_sse2(const uint8_t* rgba, uint32_t width, float* out);
span resample_lit_sse2(const axis_map& cols, float whole, const float* row, span lit, float* out);
span resample_uniform_sse2(const uniform_map& cols, float whole, const float* row, span lit,
                           float* out);
void unpremultiply_row_sse2(const float* sums, uint32_t width, uint8_t* rgba);
void weigh_row_sse2(float w, const float* across, uint32_t width, float* acc);
void add_weighted_row_sse2(float w, const float* across, uint32_t width, float* acc);
void pair_sums_sse2(const float* sums, uint32_t width, float* pending);
void average_pairs_sse2(const float* sums, uint32_t width, float* pending);
#else
inline constexpr bool sse2_built = false;
#endif

// The same two pixels to a vector (CMake builds them on x86-64), for
// processors that have AVX2.
#if defined(ICONMILL_AVX2)
inline constexpr bool avx2_built = true;
span premultiply_lit_avx2(const uint8_t* rgba, uint32_t width, float* out);
span resample_lit_avx2(const axis_map& cols, float whole, const float* row, span lit, float* out);
span resample_uniform_avx2(const uniform_map& cols, float whole, const float* row, span lit,
                           float* out);
void weigh_row_avx2(float w, const float* across, uint32_t width, float* acc);
void add_weighted_row_avx2(float w, const float* across, uint32_t width, float* acc);
#else
inline constexpr bool avx2_built = false;
#endif
// Whether they are built and this processor runs them.
bool avx2_usable();

// Which routines the scaler runs: the general ones alone, which read and
// write every pixel (the reference), the fast plain ones, the fast SSE2
// ones, or those with the AVX2 ones in their place. A set that is not
// built, or that the processor cannot run, gives the next one down.
enum class kernel_set { general, plain, sse2, avx2 };
// The fastest that this processor runs.
kernel_set native_kernels();

// scale_to_squares() (scale.h), which runs native_kernels(), with a choice.
std::vector<rgba_picture> scale_to_squares(const rgba_picture& source,
                                           std::span<const uint32_t> sizes, kernel_set kernels);

}  // namespace iconmill::scaling
