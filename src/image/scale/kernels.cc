#include "image/scale/kernels.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace iconmill::scaling {

namespace {

// What _mm_cvttps_epi32 gives for one lane: truncation toward zero, and the
// integer minimum for NaN and for values outside int32 (a C++ conversion of
// those is undefined, and arm64 would saturate instead).
int32_t truncate_like_sse2(float v) {
  if (v >= -2147483648.0f && v < 2147483648.0f) return int32_t(v);
  return INT32_MIN;
}

// _mm_packs_epi32 then _mm_packus_epi16 saturate to int16 and then to
// 0..255: together a clamp to 0..255.
uint8_t to_byte(float v) {
  return uint8_t(std::clamp(truncate_like_sse2(v + 0.5f), INT32_C(0), INT32_C(255)));
}

}  // namespace

void premultiply_row_plain(const uint8_t* rgba, uint32_t width, float* out) {
  for (uint32_t x = 0; x < width; ++x, rgba += 4, out += 4) {
    const float a = rgba[3];
    const float f = a * (1.0f / 255.0f);
    out[0] = float(rgba[0]) * f;
    out[1] = float(rgba[1]) * f;
    out[2] = float(rgba[2]) * f;
    out[3] = a;
  }
}

void resample_across_plain(const axis_map& cols, float whole, const float* row, float* out) {
  const uint32_t size = uint32_t(cols.count.size());
  for (uint32_t x = 0; x < size; ++x, out += 4) {
    const float* src = row + size_t{cols.first[x]} * 4;
    const float* wt = cols.weight.data() + cols.offset[x];
    const uint32_t n = cols.count[x];
    float sum[4] = {0, 0, 0, 0};
    if (n >= 3) {
      float inner[4], other[4] = {0, 0, 0, 0};
      for (int c = 0; c < 4; ++c) inner[c] = src[4 + c];
      uint32_t k = 2;
      for (; k + 2 < n; k += 2) {
        for (int c = 0; c < 4; ++c) {
          other[c] += src[k * 4 + c];
          inner[c] += src[k * 4 + 4 + c];
        }
      }
      if (k + 1 < n) {
        for (int c = 0; c < 4; ++c) other[c] += src[k * 4 + c];
      }
      for (int c = 0; c < 4; ++c) {
        sum[c] = wt[0] * src[c] + whole * (inner[c] + other[c]);
        sum[c] += wt[n - 1] * src[(n - 1) * 4 + c];
      }
    } else {
      for (uint32_t k = 0; k < n; ++k) {
        for (int c = 0; c < 4; ++c) sum[c] += wt[k] * src[k * 4 + c];
      }
    }
    std::memcpy(out, sum, sizeof sum);
  }
}

void unpremultiply_row_plain(const float* sums, uint32_t width, uint8_t* rgba) {
  for (uint32_t x = 0; x < width; ++x, sums += 4, rgba += 4) {
    const uint8_t alpha = to_byte(sums[3]);
    if (alpha == 0) {
      std::memset(rgba, 0, 4);
      continue;
    }
    const float factor = 255.0f / sums[3];
    for (int c = 0; c < 3; ++c) rgba[c] = to_byte(sums[c] * factor);
    rgba[3] = alpha;
  }
}

#if defined(__SSE2__)

// Four pixels at a time, each pixel's channels in one vector.
void premultiply_row_sse2(const uint8_t* rgba, uint32_t width, float* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128 inverse_255 = _mm_set1_ps(1.0f / 255.0f);
  const __m128 colour_lanes = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
  const __m128 alpha_lane_one = _mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f);
  const auto one = [&](__m128i wide, float* to) {
    const __m128 v = _mm_cvtepi32_ps(wide);
    const __m128 f = _mm_mul_ps(_mm_shuffle_ps(v, v, 0xFF), inverse_255);
    // Alpha is multiplied by 1, which leaves it as it is.
    const __m128 factor = _mm_or_ps(_mm_and_ps(f, colour_lanes), alpha_lane_one);
    _mm_storeu_ps(to, _mm_mul_ps(v, factor));
  };
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4, rgba += 16, out += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba));
    const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
    one(_mm_unpacklo_epi16(low, zero), out);
    one(_mm_unpackhi_epi16(low, zero), out + 4);
    one(_mm_unpacklo_epi16(high, zero), out + 8);
    one(_mm_unpackhi_epi16(high, zero), out + 12);
  }
  for (; x < width; ++x, rgba += 4, out += 4) {
    uint32_t v = 0;
    std::memcpy(&v, rgba, 4);
    const __m128i bytes = _mm_cvtsi32_si128(int(v));
    one(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero), out);
  }
}

void resample_across_sse2(const axis_map& cols, float whole, const float* row, float* out) {
  const uint32_t size = uint32_t(cols.count.size());
  for (uint32_t x = 0; x < size; ++x, out += 4) {
    const float* src = row + size_t{cols.first[x]} * 4;
    const float* wt = cols.weight.data() + cols.offset[x];
    const uint32_t n = cols.count[x];
    __m128 sum = _mm_setzero_ps();
    if (n >= 3) {
      // Two running sums, so that long runs of additions overlap instead of
      // each waiting for the one before.
      __m128 inner = _mm_loadu_ps(src + 4), other = _mm_setzero_ps();
      uint32_t k = 2;
      for (; k + 2 < n; k += 2) {
        other = _mm_add_ps(other, _mm_loadu_ps(src + k * 4));
        inner = _mm_add_ps(inner, _mm_loadu_ps(src + k * 4 + 4));
      }
      if (k + 1 < n) other = _mm_add_ps(other, _mm_loadu_ps(src + k * 4));
      inner = _mm_add_ps(inner, other);
      sum = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(wt[0]), _mm_loadu_ps(src)),
                       _mm_mul_ps(_mm_set1_ps(whole), inner));
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wt[n - 1]), _mm_loadu_ps(src + (n - 1) * 4)));
    } else {
      for (uint32_t k = 0; k < n; ++k) {
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wt[k]), _mm_loadu_ps(src + k * 4)));
      }
    }
    _mm_storeu_ps(out, sum);
  }
}

// A pixel per vector. Where alpha is 0 the colour lanes are 0 * inf or
// inf, which convert to the integer minimum; the pixel is zeroed anyway.
void unpremultiply_row_sse2(const float* sums, uint32_t width, uint8_t* rgba) {
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 alpha_lane = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  for (uint32_t x = 0; x < width; ++x, sums += 4, rgba += 4) {
    const __m128 v = _mm_loadu_ps(sums);
    const __m128 a = _mm_shuffle_ps(v, v, 0xFF);
    const __m128 colour = _mm_mul_ps(v, _mm_div_ps(_mm_set1_ps(255.0f), a));
    const __m128 both = _mm_or_ps(_mm_andnot_ps(alpha_lane, colour), _mm_and_ps(alpha_lane, v));
    const __m128i wide = _mm_cvttps_epi32(_mm_add_ps(both, half));
    const __m128i narrow = _mm_packs_epi32(wide, wide);
    uint32_t bytes = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(narrow, narrow)));
    if ((bytes >> 24) == 0) bytes = 0;
    std::memcpy(rgba, &bytes, 4);
  }
}

#endif

}  // namespace iconmill::scaling
