#pragma once
// PNG's Paeth predictor, what the decoder adds back and the encoder
// subtracts: on one byte, and on SSE2 builds on 16-bit lanes, one byte of a
// pixel per lane. Both forms give the same value.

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

inline __m128i paeth_predictor(__m128i a, __m128i b, __m128i c) {
  const __m128i to_b = _mm_sub_epi16(b, c), to_a = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(to_b), pb = abs16(to_a), pc = abs16(_mm_add_epi16(to_b, to_a));
  const __m128i take_b = _mm_cmplt_epi16(pb, pa);
  const __m128i ab = _mm_or_si128(_mm_and_si128(take_b, b), _mm_andnot_si128(take_b, a));
  const __m128i take_c = _mm_cmplt_epi16(pc, _mm_min_epi16(pa, pb));
  return _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, ab));
}
#endif

}  // namespace iconmill::png
