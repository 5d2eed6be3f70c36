#pragma once
// PNG's Paeth predictor, what the decoder adds back and the encoder
// subtracts: on one byte, and on SSE2 builds on 16-bit lanes, one byte of a
// pixel per lane, or on 16 bytes at once. All forms give the same value.

#include <algorithm>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace iconmill::png {

// The nearest of a (left), b (above) and c (above left) to a + b - c; ties
// go to a, then b.
inline int paeth_predictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  const int ab = pb < pa ? b : a;
  return pc < std::min(pa, pb) ? c : ab;
}

#if defined(__SSE2__)
inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// On 16-bit lanes.
inline __m128i paeth_predictor(__m128i a, __m128i b, __m128i c) {
  const __m128i to_b = _mm_sub_epi16(b, c), to_a = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(to_b), pb = abs16(to_a), pc = abs16(_mm_add_epi16(to_b, to_a));
  const __m128i take_b = _mm_cmplt_epi16(pb, pa);
  const __m128i ab = _mm_or_si128(_mm_and_si128(take_b, b), _mm_andnot_si128(take_b, a));
  const __m128i take_c = _mm_cmplt_epi16(pc, _mm_min_epi16(pa, pb));
  return _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, ab));
}

// On 16 bytes, each its own lane, in unsigned bytes throughout. With
// pa = |b - c| and pb = |a - c|, the third distance |a + b - 2c| is pa + pb
// where a and b lie on the same side of c, and |pa - pb| where c lies
// strictly between them: only there can it be the smallest, which takes c.
inline __m128i paeth_predictor_bytes(__m128i a, __m128i b, __m128i c) {
  // The positive part of each difference; one of each pair is zero.
  const __m128i a_c = _mm_subs_epu8(a, c), c_a = _mm_subs_epu8(c, a);
  const __m128i b_c = _mm_subs_epu8(b, c), c_b = _mm_subs_epu8(c, b);
  const __m128i pa = _mm_or_si128(b_c, c_b), pb = _mm_or_si128(a_c, c_a);
  const __m128i closer = _mm_min_epu8(pa, pb), farther = _mm_max_epu8(pa, pb);
  // Non-zero where c lies between a and b, and where farther - closer < closer.
  const __m128i between = _mm_max_epu8(_mm_min_epu8(a_c, c_b), _mm_min_epu8(c_a, b_c));
  const __m128i c_nearest = _mm_subs_epu8(closer, _mm_sub_epi8(farther, closer));
  const __m128i not_c = _mm_cmpeq_epi8(_mm_min_epu8(between, c_nearest), _mm_setzero_si128());
  const __m128i take_a = _mm_cmpeq_epi8(closer, pa);
  const __m128i ab = _mm_xor_si128(b, _mm_and_si128(_mm_xor_si128(a, b), take_a));
  return _mm_xor_si128(c, _mm_and_si128(_mm_xor_si128(c, ab), not_c));
}
#endif

}  // namespace iconmill::png
