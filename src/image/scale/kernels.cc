/*
 * Plain C++ row kernels of the scaler. The general premultiply, across-resample and unpremultiply
 * loops touch every pixel. The fast ones trim fully transparent pixels from a row's ends and pass
 * the arithmetic to the lanes.h templates over a four-float struct, and the span a fast
 * premultiply returns is the `lit` the fast resamplers take. Byte conversion copies SSE2
 * truncation. The file also picks the processor's kernel set and recognises uniform axis maps.
 */
#include "image/scale/kernels.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "image/scale/lanes.h"

namespace iconmill::scaling {

namespace {

// What _mm_cvttps_epi32 gives for one lane: truncation toward zero, and the
// integer minimum for NaN and for values outside int32 (a C++ conversion of
// those is undefined, and arm64 would saturate instead).
int32_t truncate_like_sse2(float v) {
  // 2^31 is exactly representable as a float, so the upper bound is exclusive and -2^31 inclusive;
  // NaN fails both comparisons and falls through.
  if (v >= -2147483648.0f && v < 2147483648.0f) return int32_t(v);
  return INT32_MIN;
}

// _mm_packs_epi32 then _mm_packus_epi16 saturate to int16 and then to
// 0..255: together a clamp to 0..255.
uint8_t to_byte(float v) {
  // Rounds half up by adding 0.5 and truncating: 127.5 gives 128, and -0.7 gives -0.2, which
  // truncates to 0.
  return uint8_t(std::clamp(truncate_like_sse2(v + 0.5f), INT32_C(0), INT32_C(255)));
}

}  // namespace

void premultiply_row_plain(const uint8_t* rgba, uint32_t width, float* out) {
  for (uint32_t x = 0; x < width; ++x, rgba += 4, out += 4) {
    const float a = rgba[3];
    // One factor per pixel, then colour times factor, the order the SSE2 and AVX2 premultiplies
    // use, so every product rounds alike.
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
    // The inner weights wt[1] .. wt[n - 2] are never read. For n = 5, inner takes pixels 1 and 3,
    // other takes 2, and pixel 4 gets wt[4]; for n = 4 the loop does not run and the tail adds
    // pixel 2 to other.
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
    // Rounded alpha only decides the zero case; the factor divides by the unrounded sum: alpha 0.5
    // rounds to 1, factor 510, colour 0.25 gives 128; alpha 0.25 rounds to 0.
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

bool avx2_usable() {
#if defined(ICONMILL_AVX2)
  // A function-local static, so the processor is queried once, on the first call.
  static const bool usable = __builtin_cpu_supports("avx2");
  return usable;
#else
  return false;
#endif
}

kernel_set native_kernels() {
  if (avx2_usable()) return kernel_set::avx2;
  return sse2_built ? kernel_set::sse2 : kernel_set::plain;
}

bool find_uniform(const axis_map& m, uniform_map& out) {
  const uint32_t size = uint32_t(m.count.size());
  uint32_t begin = 0, end = size;
  while (begin < end && m.count[begin] == 0) ++begin;
  while (end > begin && m.count[end - 1] == 0) --end;
  if (begin == end) return false;
  // Zero-count targets at either end are padding and are skipped; one between them fails the count
  // check, since n is at least 1.
  const uint32_t n = m.count[begin];
  const auto first_weight = [&](uint32_t t) { return m.weight[m.offset[t]]; };
  const auto last_weight = [&](uint32_t t) { return m.weight[m.offset[t] + n - 1]; };
  const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (uint32_t t = begin; t < end; ++t) {
    // Count is tested first, so last_weight(t) reads only target t's own weights; weights match
    // bit for bit. Counts 0, 3, 3, 0 with first[1] = 2 need first[2] = 5.
    if (m.count[t] != n || m.first[t] != m.first[begin] + (t - begin) * n ||
        !same(first_weight(t), first_weight(begin)) || !same(last_weight(t), last_weight(begin))) {
      return false;
    }
  }
  out = {begin, end, m.first[begin], n, first_weight(begin), last_weight(begin)};
  return true;
}

namespace {

// Four floats as lanes.h wants them.
struct plain_lanes {
  float v[4];
  static plain_lanes zero() { return {{0, 0, 0, 0}}; }
  static plain_lanes load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
  static void store(float* p, plain_lanes a) { std::memcpy(p, a.v, sizeof a.v); }
  static plain_lanes add(plain_lanes a, plain_lanes b) {
    return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
  }
  static plain_lanes mul(float w, plain_lanes a) {
    return {{w * a.v[0], w * a.v[1], w * a.v[2], w * a.v[3]}};
  }
};

}  // namespace

span premultiply_lit_plain(const uint8_t* rgba, uint32_t width, float* out) {
  uint32_t begin = 0, end = width;
  while (begin < end && rgba[begin * 4 + 3] == 0) ++begin;
  while (end > begin && rgba[(end - 1) * 4 + 3] == 0) --end;
  // Transparent pixels inside the span are still converted, giving zeros.
  for (uint32_t x = begin; x < end; ++x) {
    const uint8_t* p = rgba + x * 4;
    float* q = out + size_t{x} * 4;
    if (p[3] == 255) {  // times 1
      for (int c = 0; c < 4; ++c) q[c] = p[c];
    } else {
      // A non-opaque pixel goes through the general routine alone, so its floats are that
      // routine's.
      premultiply_row_plain(p, 1, q);
    }
  }
  return {begin, end};
}

// These wrappers instantiate the lanes.h templates over plain_lanes, as the vector files do over
// their own types.
span resample_lit_plain(const axis_map& cols, float whole, const float* row, span lit, float* out) {
  return lanes::resample_lit<plain_lanes>(cols, whole, row, lit, out);
}

span resample_uniform_plain(const uniform_map& cols, float whole, const float* row, span lit,
                            float* out) {
  return lanes::resample_uniform<plain_lanes>(cols, whole, row, lit, out);
}

void weigh_row_plain(float w, const float* across, uint32_t width, float* acc) {
  lanes::weigh_row<plain_lanes>(w, across, width, acc);
}

void add_weighted_row_plain(float w, const float* across, uint32_t width, float* acc) {
  lanes::add_weighted_row<plain_lanes>(w, across, width, acc);
}

void pair_sums_plain(const float* sums, uint32_t width, float* pending) {
  lanes::pair_sums<plain_lanes>(sums, width, pending);
}

void average_pairs_plain(const float* sums, uint32_t width, float* pending) {
  lanes::average_pairs<plain_lanes>(sums, width, pending);
}

}  // namespace iconmill::scaling
