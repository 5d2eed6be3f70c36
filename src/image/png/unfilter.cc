#include <algorithm>
#include <cstring>

#include "image/png/filters.h"
#include "image/png/paeth.h"

namespace iconmill::png {

namespace {

// An unfilter_fn. Step fixed at compile time, the loops over a pixel's bytes
// unroll and vectorise.
template <unsigned Step>
bool unfilter_row_plain(uint8_t type, uint8_t* row, const uint8_t* __restrict prev, size_t n) {
  const size_t head = std::min<size_t>(Step, n);
  switch (type) {
    case 0:
      return true;
    case 1:
      for (size_t i = Step; i < n; ++i) row[i] = uint8_t(row[i] + row[i - Step]);
      return true;
    case 2:
      for (size_t i = 0; i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < head; ++i) row[i] = uint8_t(row[i] + (prev[i] >> 1));
      for (size_t i = Step; i < n; ++i) {
        row[i] = uint8_t(row[i] + ((unsigned{row[i - Step]} + prev[i]) >> 1));
      }
      return true;
    case 4:
      for (size_t i = 0; i < head; ++i) row[i] = uint8_t(row[i] + prev[i]);
      for (size_t i = Step; i < n; ++i) {
        row[i] = uint8_t(row[i] + paeth_predictor(row[i - Step], prev[i], prev[i - Step]));
      }
      return true;
    default:
      return false;
  }
}

#if defined(__SSE2__)
// Sub, Average and Paeth for 3- and 4-byte pixels, a pixel at a time with
// its bytes side by side in 16-bit lanes: each pixel depends on the one to
// its left, so the bytes of one pixel are all that can go in parallel.
//
// A 3-byte pixel goes through a general register byte by byte: for a 3-byte
// memcpy, GCC assembles it on the stack from two narrow stores and reloads
// it whole, a failed store-to-load forward for every pixel (3-byte rows
// were several times slower than 4-byte ones).
template <unsigned Step>
__m128i load_pixel(const uint8_t* p) {
  uint32_t v = 0;
  if constexpr (Step == 4) {
    std::memcpy(&v, p, 4);
  } else {
    v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
  }
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), _mm_setzero_si128());
}

template <unsigned Step>
void store_pixel(uint8_t* p, __m128i v) {
  const uint32_t packed = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
  if constexpr (Step == 4) {
    std::memcpy(p, &packed, 4);
  } else {
    p[0] = uint8_t(packed);
    p[1] = uint8_t(packed >> 8);
    p[2] = uint8_t(packed >> 16);
  }
}

template <unsigned Step>
bool unfilter_row_sse2(uint8_t type, uint8_t* row, const uint8_t* __restrict prev, size_t n) {
  const __m128i low_bytes = _mm_set1_epi16(0xFF);
  __m128i a = _mm_setzero_si128();  // left, unfiltered
  __m128i c = _mm_setzero_si128();  // upper left
  switch (type) {
    case 1:
      for (size_t i = 0; i + Step <= n; i += Step) {
        a = _mm_and_si128(_mm_add_epi16(load_pixel<Step>(row + i), a), low_bytes);
        store_pixel<Step>(row + i, a);
      }
      return true;
    case 3:
      for (size_t i = 0; i + Step <= n; i += Step) {
        const __m128i b = load_pixel<Step>(prev + i);
        const __m128i mean = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        a = _mm_and_si128(_mm_add_epi16(load_pixel<Step>(row + i), mean), low_bytes);
        store_pixel<Step>(row + i, a);
      }
      return true;
    case 4:
      for (size_t i = 0; i + Step <= n; i += Step) {
        const __m128i b = load_pixel<Step>(prev + i);
        a = _mm_and_si128(_mm_add_epi16(load_pixel<Step>(row + i), paeth_predictor(a, b, c)),
                          low_bytes);
        store_pixel<Step>(row + i, a);
        c = b;
      }
      return true;
    default:
      return unfilter_row_plain<Step>(type, row, prev, n);
  }
}

// What filter F (Sub, Average or Paeth) adds to a pixel, from its left (a),
// upper (b) and upper-left (c) neighbours.
template <int F>
inline __m128i predictor(__m128i a, __m128i b, __m128i c) {
  if constexpr (F == 1) {
    return a;
  } else if constexpr (F == 3) {
    return _mm_srli_epi16(_mm_add_epi16(a, b), 1);
  } else {
    return paeth_predictor(a, b, c);
  }
}

// Two consecutive rows of Sub, Average or Paeth at once, pixel by pixel: the
// second row's pixel needs the first row's pixel above it and above-left,
// both just made, so the two chains of dependent pixels run side by side
// and the processor overlaps them.
template <unsigned Step, int F0, int F1>
void unfilter_two_rows_sse2(uint8_t* first, uint8_t* second, const uint8_t* __restrict prev,
                            size_t n) {
  const __m128i low_bytes = _mm_set1_epi16(0xFF);
  __m128i a0 = _mm_setzero_si128(), c0 = _mm_setzero_si128();
  __m128i a1 = _mm_setzero_si128(), c1 = _mm_setzero_si128();
  for (size_t i = 0; i + Step <= n; i += Step) {
    const __m128i b0 = load_pixel<Step>(prev + i);
    a0 = _mm_and_si128(_mm_add_epi16(load_pixel<Step>(first + i), predictor<F0>(a0, b0, c0)),
                       low_bytes);
    store_pixel<Step>(first + i, a0);
    a1 = _mm_and_si128(_mm_add_epi16(load_pixel<Step>(second + i), predictor<F1>(a1, a0, c1)),
                       low_bytes);
    store_pixel<Step>(second + i, a1);
    c0 = b0;
    c1 = a0;
  }
}
#endif

}  // namespace

unfilter_fn unfilter_row_plain_for(unsigned step) {
  switch (step) {
    case 1:
      return unfilter_row_plain<1>;
    case 2:
      return unfilter_row_plain<2>;
    case 3:
      return unfilter_row_plain<3>;
    case 4:
      return unfilter_row_plain<4>;
    case 6:
      return unfilter_row_plain<6>;
    default:
      return unfilter_row_plain<8>;
  }
}

#if defined(__SSE2__)
unfilter_fn unfilter_row_sse2_for(unsigned step) {
  switch (step) {
    case 3:
      return unfilter_row_sse2<3>;
    case 4:
      return unfilter_row_sse2<4>;
    default:
      return unfilter_row_plain_for(step);
  }
}

unfilter_two_fn unfilter_two_rows_sse2_for(unsigned step, uint8_t first, uint8_t second) {
  const auto pick = [&]<unsigned Step>() -> unfilter_two_fn {
    const auto with_second = [&]<int F0>() -> unfilter_two_fn {
      switch (second) {
        case 1:
          return unfilter_two_rows_sse2<Step, F0, 1>;
        case 3:
          return unfilter_two_rows_sse2<Step, F0, 3>;
        case 4:
          return unfilter_two_rows_sse2<Step, F0, 4>;
        default:
          return nullptr;
      }
    };
    switch (first) {
      case 1:
        return with_second.template operator()<1>();
      case 3:
        return with_second.template operator()<3>();
      case 4:
        return with_second.template operator()<4>();
      default:
        return nullptr;
    }
  };
  if (step == 3) return pick.template operator()<3>();
  if (step == 4) return pick.template operator()<4>();
  return nullptr;
}
#endif

}  // namespace iconmill::png
