// The AVX2 twins of kernels.cc's fast premultiplying and resampling
// (kernels.h), for processors that have it: two pixels to a vector, the
// same operations lane by lane. Built with AVX2 enabled for this file alone;
// the scaler runs them only where the processor says it has AVX2.

#include <cstddef>
#include <cstring>

#include "image/scale/kernels.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "image/scale/lanes.h"

namespace iconmill::scaling {

namespace {

// A pixel's four floats in one vector, as lanes.h wants them, and a target
// pixel's whole sum with both runs in one vector of two pixels.
struct avx2_lanes {
  __m128 v;
  static avx2_lanes zero() { return {_mm_setzero_ps()}; }
  static avx2_lanes load(const float* p) { return {_mm_loadu_ps(p)}; }
  static void store(float* p, avx2_lanes a) { _mm_storeu_ps(p, a.v); }
  static avx2_lanes add(avx2_lanes a, avx2_lanes b) { return {_mm_add_ps(a.v, b.v)}; }
  static avx2_lanes mul(float w, avx2_lanes a) { return {_mm_mul_ps(_mm_set1_ps(w), a.v)}; }

  static constexpr bool has_own_target_sum = true;
  // lanes::target_sum's bits. Its runs take pixels 1, 3, 5 ... (inner)
  // and 2, 4, 6 ... (other); here the low half of `runs` is `other` and
  // the high half `inner`, and each addition of the pixels 2k, 2k + 1 is a
  // step of both.
  template <class Count>
  static avx2_lanes own_target_sum(const float* src, Count count, float first_weight,
                                   float last_weight, float whole) {
    const uint32_t n = count;
    // Below 7 pixels there is no step of both runs.
    if (n < 7) return lanes::target_sum<avx2_lanes>(src, count, first_weight, last_weight, whole);
    __m256 runs = _mm256_insertf128_ps(_mm256_setzero_ps(), _mm_loadu_ps(src + 4), 1);
    const float* p = src + 8;
    uint32_t left = n - 3;
    for (; left >= 4; left -= 4, p += 16) {
      runs = _mm256_add_ps(runs, _mm256_loadu_ps(p));
      runs = _mm256_add_ps(runs, _mm256_loadu_ps(p + 8));
    }
    if (left >= 2) {
      runs = _mm256_add_ps(runs, _mm256_loadu_ps(p));
      left -= 2;
      p += 8;
    }
    __m128 other = _mm256_castps256_ps128(runs);
    const __m128 inner = _mm256_extractf128_ps(runs, 1);
    if (left == 1) other = _mm_add_ps(other, _mm_loadu_ps(p));
    const __m128 sum = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(first_weight), _mm_loadu_ps(src)),
                                  _mm_mul_ps(_mm_set1_ps(whole), _mm_add_ps(inner, other)));
    return {_mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(last_weight), _mm_loadu_ps(src + (n - 1) * 4)))};
  }
};

}  // namespace

// Eight pixels at a time, two to a vector: eight opaque ones are only
// converted, eight clear ones are zeros.
span premultiply_lit_avx2(const uint8_t* rgba, uint32_t width, float* out) {
  const __m256i alpha_bytes = _mm256_set1_epi32(int(0xFF000000u));
  const auto load8 = [&](uint32_t x) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgba + size_t{x} * 4));
  };
  const auto clear8 = [&](uint32_t x) { return _mm256_testz_si256(load8(x), alpha_bytes) != 0; };
  uint32_t begin = 0, end = width;
  while (begin + 8 <= end && clear8(begin)) begin += 8;
  while (begin < end && rgba[size_t{begin} * 4 + 3] == 0) ++begin;
  while (end >= begin + 8 && clear8(end - 8)) end -= 8;
  while (end > begin && rgba[size_t{end - 1} * 4 + 3] == 0) --end;

  const __m256 inverse_255 = _mm256_set1_ps(1.0f / 255.0f);
  const __m256 ones = _mm256_set1_ps(1.0f);
  // Two pixels' bytes to floats, colour times alpha * (1 / 255), alpha
  // times 1, which leaves it as it is.
  const auto two = [&](const uint8_t* from, float* to) {
    const __m256 v = _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from))));
    const __m256 f = _mm256_mul_ps(_mm256_shuffle_ps(v, v, 0xFF), inverse_255);
    _mm256_storeu_ps(to, _mm256_mul_ps(v, _mm256_blend_ps(f, ones, 0x88)));
  };
  const auto opaque_two = [&](const uint8_t* from, float* to) {
    _mm256_storeu_ps(to, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from)))));
  };
  uint32_t x = begin;
  const uint8_t* from = rgba + size_t{x} * 4;
  float* to = out + size_t{x} * 4;
  for (; x + 8 <= end; x += 8, from += 32, to += 32) {
    const __m256i bytes = load8(x);
    if (_mm256_testc_si256(bytes, alpha_bytes)) {  // every alpha byte 255
      for (int i = 0; i < 4; ++i) opaque_two(from + i * 8, to + i * 8);
    } else if (_mm256_testz_si256(bytes, alpha_bytes)) {  // every alpha byte 0
      const __m256 nothing = _mm256_setzero_ps();
      for (int i = 0; i < 32; i += 8) _mm256_storeu_ps(to + i, nothing);
    } else {
      for (int i = 0; i < 4; ++i) two(from + i * 8, to + i * 8);
    }
  }
  for (; x + 2 <= end; x += 2, from += 8, to += 8) two(from, to);
  if (x < end) {
    uint8_t pair[8] = {};
    std::memcpy(pair, from, 4);
    float both[8];
    two(pair, both);
    std::memcpy(to, both, 4 * sizeof(float));
  }
  return {begin, end};
}

span resample_lit_avx2(const axis_map& cols, float whole, const float* row, span lit, float* out) {
  return lanes::resample_lit<avx2_lanes>(cols, whole, row, lit, out);
}

span resample_uniform_avx2(const uniform_map& cols, float whole, const float* row, span lit,
                           float* out) {
  return lanes::resample_uniform<avx2_lanes>(cols, whole, row, lit, out);
}

void weigh_row_avx2(float w, const float* across, uint32_t width, float* acc) {
  const __m256 w8 = _mm256_set1_ps(w);
  uint32_t x = 0;
  for (; x + 2 <= width; x += 2, across += 8, acc += 8) {
    _mm256_storeu_ps(acc, _mm256_mul_ps(w8, _mm256_loadu_ps(across)));
  }
  if (x < width) _mm_storeu_ps(acc, _mm_mul_ps(_mm_set1_ps(w), _mm_loadu_ps(across)));
}

void add_weighted_row_avx2(float w, const float* across, uint32_t width, float* acc) {
  const __m256 w8 = _mm256_set1_ps(w);
  uint32_t x = 0;
  for (; x + 2 <= width; x += 2, across += 8, acc += 8) {
    _mm256_storeu_ps(
        acc, _mm256_add_ps(_mm256_loadu_ps(acc), _mm256_mul_ps(w8, _mm256_loadu_ps(across))));
  }
  if (x < width) {
    _mm_storeu_ps(acc,
                  _mm_add_ps(_mm_loadu_ps(acc), _mm_mul_ps(_mm_set1_ps(w), _mm_loadu_ps(across))));
  }
}

}  // namespace iconmill::scaling

#endif
