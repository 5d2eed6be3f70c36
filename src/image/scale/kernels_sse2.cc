// The SSE2 twins of kernels.cc's fast routines (kernels.h).

#include <cstddef>
#include <cstring>

#include "image/scale/kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include "image/scale/lanes.h"

namespace iconmill::scaling {

namespace {

// A pixel's four floats in one vector, as lanes.h wants them.
struct sse2_lanes {
  __m128 v;
  static sse2_lanes zero() { return {_mm_setzero_ps()}; }
  static sse2_lanes load(const float* p) { return {_mm_loadu_ps(p)}; }
  static void store(float* p, sse2_lanes a) { _mm_storeu_ps(p, a.v); }
  static sse2_lanes add(sse2_lanes a, sse2_lanes b) { return {_mm_add_ps(a.v, b.v)}; }
  static sse2_lanes mul(float w, sse2_lanes a) { return {_mm_mul_ps(_mm_set1_ps(w), a.v)}; }
};

// The alpha bytes of four pixels.
__m128i alpha_of(__m128i bytes) { return _mm_and_si128(bytes, _mm_set1_epi32(int(0xFF000000u))); }

}  // namespace

// Four pixels at a time, each pixel's channels in one vector: four opaque
// ones are only converted, four clear ones are zeros.
span premultiply_lit_sse2(const uint8_t* rgba, uint32_t width, float* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
  const auto load4 = [&](uint32_t x) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + size_t{x} * 4));
  };
  const auto clear4 = [&](uint32_t x) {
    // Each 32-bit lane is compared whole after masking, so the mask is 0xFFFF only when all four
    // pixels have alpha 0.
    return _mm_movemask_epi8(_mm_cmpeq_epi32(alpha_of(load4(x)), zero)) == 0xFFFF;
  };
  const auto clear16 = [&](uint32_t x) {
    // ORing sixteen pixels leaves an alpha byte of 0 only if all sixteen alphas are 0, one test
    // for the block.
    const __m128i any = _mm_or_si128(_mm_or_si128(load4(x), load4(x + 4)),
                                     _mm_or_si128(load4(x + 8), load4(x + 12)));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(alpha_of(any), zero)) == 0xFFFF;
  };
  // Each end is trimmed by blocks of 16, then 4, then single pixels; the bounds keep every block
  // load within begin .. end.
  uint32_t begin = 0, end = width;
  while (begin + 16 <= end && clear16(begin)) begin += 16;
  while (begin + 4 <= end && clear4(begin)) begin += 4;
  while (begin < end && rgba[size_t{begin} * 4 + 3] == 0) ++begin;
  while (end >= begin + 16 && clear16(end - 16)) end -= 16;
  while (end >= begin + 4 && clear4(end - 4)) end -= 4;
  while (end > begin && rgba[size_t{end - 1} * 4 + 3] == 0) --end;

  const __m128 inverse_255 = _mm_set1_ps(1.0f / 255.0f);
  // _mm_set_epi32 lists the highest lane first, so lanes 0..2 (colour) are all ones and lane 3
  // (alpha) is 0.
  const __m128 colour_lanes = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
  const __m128 alpha_lane_one = _mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f);
  const auto one = [&](__m128i wide, float* to) {
    const __m128 v = _mm_cvtepi32_ps(wide);
    // Shuffle 0xFF copies lane 3, alpha, into all four lanes.
    const __m128 f = _mm_mul_ps(_mm_shuffle_ps(v, v, 0xFF), inverse_255);
    // Alpha is multiplied by 1, which leaves it as it is.
    const __m128 factor = _mm_or_ps(_mm_and_ps(f, colour_lanes), alpha_lane_one);
    _mm_storeu_ps(to, _mm_mul_ps(v, factor));
  };
  const auto opaque_one = [&](__m128i wide, float* to) {
    _mm_storeu_ps(to, _mm_cvtepi32_ps(wide));
  };
  // Unpacking with zero bytes and then zero words widens the 16 bytes to four pixels of four int32
  // lanes, pixel 0 from the lowest bytes.
  const auto four = [&](__m128i bytes, float* to, auto convert) {
    const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
    convert(_mm_unpacklo_epi16(low, zero), to);
    convert(_mm_unpackhi_epi16(low, zero), to + 4);
    convert(_mm_unpacklo_epi16(high, zero), to + 8);
    convert(_mm_unpackhi_epi16(high, zero), to + 12);
  };
  uint32_t x = begin;
  float* to = out + size_t{x} * 4;
  for (; x + 4 <= end; x += 4, to += 16) {
    const __m128i bytes = load4(x);
    const __m128i alpha = alpha_of(bytes);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, opaque)) == 0xFFFF) {
      four(bytes, to, opaque_one);
    } else if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, zero)) == 0xFFFF) {
      const __m128 nothing = _mm_setzero_ps();
      for (int i = 0; i < 16; i += 4) _mm_storeu_ps(to + i, nothing);
    } else {
      // The channels of the four pixels apart, each in a vector: the same
      // products, with one factor vector for the four.
      const __m128i low_byte = _mm_set1_epi32(0xFF);
      // Here lanes are pixels: little-endian, red is each word's low byte and alpha its top byte,
      // so a shift by 24 needs no mask.
      __m128 r = _mm_cvtepi32_ps(_mm_and_si128(bytes, low_byte));
      __m128 g = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(bytes, 8), low_byte));
      __m128 b = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(bytes, 16), low_byte));
      __m128 a = _mm_cvtepi32_ps(_mm_srli_epi32(bytes, 24));
      // The same colour * (alpha * (1 / 255)) products as `one`; alpha stays as converted, which
      // equals alpha times 1.
      const __m128 f = _mm_mul_ps(a, inverse_255);
      r = _mm_mul_ps(r, f);
      g = _mm_mul_ps(g, f);
      b = _mm_mul_ps(b, f);
      // Back from channel vectors to pixel vectors: r now holds pixel 0's four floats, g pixel
      // 1's, and so on.
      _MM_TRANSPOSE4_PS(r, g, b, a);
      _mm_storeu_ps(to, r);
      _mm_storeu_ps(to + 4, g);
      _mm_storeu_ps(to + 8, b);
      _mm_storeu_ps(to + 12, a);
    }
  }
  // The last zero to three pixels; memcpy reads only this pixel's four bytes, not a 16-byte block
  // past `end`.
  for (; x < end; ++x, to += 4) {
    uint32_t v = 0;
    std::memcpy(&v, rgba + size_t{x} * 4, 4);
    const __m128i bytes = _mm_cvtsi32_si128(int(v));
    one(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero), to);
  }
  return {begin, end};
}

// Wrappers instantiating lanes.h over sse2_lanes, so their operations match the plain build's.
span resample_lit_sse2(const axis_map& cols, float whole, const float* row, span lit, float* out) {
  return lanes::resample_lit<sse2_lanes>(cols, whole, row, lit, out);
}

span resample_uniform_sse2(const uniform_map& cols, float whole, const float* row, span lit,
                           float* out) {
  return lanes::resample_uniform<sse2_lanes>(cols, whole, row, lit, out);
}

void weigh_row_sse2(float w, const float* across, uint32_t width, float* acc) {
  lanes::weigh_row<sse2_lanes>(w, across, width, acc);
}

void add_weighted_row_sse2(float w, const float* across, uint32_t width, float* acc) {
  lanes::add_weighted_row<sse2_lanes>(w, across, width, acc);
}

void pair_sums_sse2(const float* sums, uint32_t width, float* pending) {
  lanes::pair_sums<sse2_lanes>(sums, width, pending);
}

void average_pairs_sse2(const float* sums, uint32_t width, float* pending) {
  lanes::average_pairs<sse2_lanes>(sums, width, pending);
}

// A pixel per vector. Where alpha is 0 the colour lanes are 0 * inf or
// inf, which convert to the integer minimum; the pixel is zeroed anyway.
// Four pixels of alpha 255 at a time are rounded as they are: their factor
// is 255 / 255, 1 exactly.
void unpremultiply_row_sse2(const float* sums, uint32_t width, uint8_t* rgba) {
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 full = _mm_set1_ps(255.0f);
  // Only lane 3 is all ones: selects alpha from the sums and colour from the products.
  const __m128 alpha_lane = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  const auto one = [&](const float* from, uint8_t* to) {
    const __m128 v = _mm_loadu_ps(from);
    const __m128 a = _mm_shuffle_ps(v, v, 0xFF);
    // Lane 3 is computed too but replaced by the raw alpha on the next line.
    const __m128 colour = _mm_mul_ps(v, _mm_div_ps(_mm_set1_ps(255.0f), a));
    const __m128 both = _mm_or_ps(_mm_andnot_ps(alpha_lane, colour), _mm_and_ps(alpha_lane, v));
    const __m128i wide = _mm_cvttps_epi32(_mm_add_ps(both, half));
    // Signed saturation to int16 and then unsigned to 0..255 together clamp: 300 gives 255, and
    // the integer minimum gives -32768 and then 0.
    const __m128i narrow = _mm_packs_epi32(wide, wide);
    uint32_t bytes = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(narrow, narrow)));
    // The top byte is alpha; alpha 0 zeroes all four bytes, as the plain routine does.
    if ((bytes >> 24) == 0) bytes = 0;
    std::memcpy(to, &bytes, 4);
  };
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4, sums += 16, rgba += 16) {
    const __m128 p0 = _mm_loadu_ps(sums), p1 = _mm_loadu_ps(sums + 4);
    const __m128 p2 = _mm_loadu_ps(sums + 8), p3 = _mm_loadu_ps(sums + 12);
    // unpackhi pairs lanes 2 and 3 of two pixels, and shuffle 0xEE keeps the high halves: the four
    // alphas, pixel 0 first.
    const __m128 alphas = _mm_shuffle_ps(_mm_unpackhi_ps(p0, p1), _mm_unpackhi_ps(p2, p3), 0xEE);
    if (_mm_movemask_ps(_mm_cmpeq_ps(alphas, full)) == 0xF) {
      // The factor is exactly 1 here, so rounding the sums directly gives the same bytes.
      const __m128i w0 = _mm_cvttps_epi32(_mm_add_ps(p0, half));
      const __m128i w1 = _mm_cvttps_epi32(_mm_add_ps(p1, half));
      const __m128i w2 = _mm_cvttps_epi32(_mm_add_ps(p2, half));
      const __m128i w3 = _mm_cvttps_epi32(_mm_add_ps(p3, half));
      // Packing pairs and then halves gives 16 bytes in pixel order, clamped as in `one`.
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(w0, w1), _mm_packs_epi32(w2, w3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba), bytes);
    } else {
      for (int i = 0; i < 4; ++i) one(sums + i * 4, rgba + i * 4);
    }
  }
  // The last zero to three pixels, one at a time.
  for (; x < width; ++x, sums += 4, rgba += 4) one(sums, rgba);
}

}  // namespace iconmill::scaling

#endif
