#include <cstdlib>

#include "image/png/filters.h"
#include "image/png/paeth.h"

namespace iconmill::png {

namespace {

constexpr int bytes_per_pixel = 4;

// The byte that PNG filter `f` stores for x, given its left (a), upper (b)
// and upper-left (c) neighbours.
uint8_t filtered(int f, int x, int a, int b, int c) {
  switch (f) {
    case 1:
      return uint8_t(x - a);
    case 2:
      return uint8_t(x - b);
    case 3:
      return uint8_t(x - (a + b) / 2);
    case 4:
      return uint8_t(x - paeth_predictor(a, b, c));
    default:
      return uint8_t(x);
  }
}

// The bytes of filter `f` for row[i], i >= bytes_per_pixel or not.
inline uint8_t filtered_at(int f, const uint8_t* row, const uint8_t* prev, size_t i) {
  const bool left = i >= bytes_per_pixel;
  return filtered(f, row[i], left ? row[i - bytes_per_pixel] : 0, prev[i],
                  left ? prev[i - bytes_per_pixel] : 0);
}

inline uint64_t magnitude(uint8_t v) { return uint64_t(std::abs(int(int8_t(v)))); }

// Adds to cost[f] the magnitudes of filter f's bytes for row[from .. n).
void add_costs(const uint8_t* row, const uint8_t* prev, size_t from, size_t n,
               uint64_t (&cost)[5]) {
  for (size_t i = from; i < n; ++i) {
    for (int f = 0; f < 5; ++f) cost[f] += magnitude(filtered_at(f, row, prev, i));
  }
}

// The filter of the lowest cost, the first of those that tie.
int cheapest(const uint64_t (&cost)[5]) {
  int best = 0;
  for (int f = 1; f < 5; ++f) {
    if (cost[f] < cost[best]) best = f;
  }
  return best;
}

// Writes filter f's bytes for row[from .. n) to bytes[from .. n).
void write_filtered(int f, const uint8_t* row, const uint8_t* prev, size_t from, size_t n,
                    uint8_t* bytes) {
  for (size_t i = from; i < n; ++i) bytes[i] = filtered_at(f, row, prev, i);
}

#if defined(__SSE2__)
// Bytes i .. i + 15 of a row and their neighbours: left (a), above (b) and
// above left (c); zeros left of the first pixel.
struct neighbourhood16 {
  __m128i x, a, b, c;
};

neighbourhood16 load16(const uint8_t* row, const uint8_t* prev, size_t i) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
  const __m128i a =
      i ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - 4)) : _mm_slli_si128(x, 4);
  const __m128i c =
      i ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - 4)) : _mm_slli_si128(b, 4);
  return {x, a, b, c};
}

// The sixteen bytes that filter F stores.
template <int F>
__m128i filtered16(const neighbourhood16& n) {
  if constexpr (F == 0) {
    return n.x;
  } else if constexpr (F == 1) {
    return _mm_sub_epi8(n.x, n.a);
  } else if constexpr (F == 2) {
    return _mm_sub_epi8(n.x, n.b);
  } else if constexpr (F == 3) {
    // floor((a + b) / 2): the rounded-up mean less the dropped half.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(n.a, n.b),
                                      _mm_and_si128(_mm_xor_si128(n.a, n.b), _mm_set1_epi8(1)));
    return _mm_sub_epi8(n.x, mean);
  } else {
    return _mm_sub_epi8(n.x, paeth_predictor_bytes(n.a, n.b, n.c));
  }
}

// Sum of the bytes read as signed magnitudes, in the two halves of a vector.
__m128i magnitudes16(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
}

uint64_t halves(__m128i v) {
  return uint64_t(_mm_cvtsi128_si64(v)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

// Writes filter F's bytes for row[0 .. in_vectors), 16 at a time.
template <int F>
void write_filtered16(const uint8_t* row, const uint8_t* prev, size_t in_vectors, uint8_t* bytes) {
  for (size_t i = 0; i < in_vectors; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), filtered16<F>(load16(row, prev, i)));
  }
}
#endif

}  // namespace

void filter_row_plain(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  uint64_t cost[5] = {0, 0, 0, 0, 0};
  add_costs(row, prev, 0, n, cost);
  const int best = cheapest(cost);
  out[0] = uint8_t(best);
  write_filtered(best, row, prev, 0, n, out + 1);
}

#if defined(__SSE2__)
void filter_row_sse2(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  __m128i sums[5] = {};
  size_t in_vectors = 0;  // bytes taken 16 at a time; the rest one by one
  for (; in_vectors + 16 <= n; in_vectors += 16) {
    const neighbourhood16 nb = load16(row, prev, in_vectors);
    sums[0] = _mm_add_epi64(sums[0], magnitudes16(filtered16<0>(nb)));
    sums[1] = _mm_add_epi64(sums[1], magnitudes16(filtered16<1>(nb)));
    sums[2] = _mm_add_epi64(sums[2], magnitudes16(filtered16<2>(nb)));
    sums[3] = _mm_add_epi64(sums[3], magnitudes16(filtered16<3>(nb)));
    sums[4] = _mm_add_epi64(sums[4], magnitudes16(filtered16<4>(nb)));
  }
  uint64_t cost[5];
  for (int f = 0; f < 5; ++f) cost[f] = halves(sums[f]);
  add_costs(row, prev, in_vectors, n, cost);
  const int best = cheapest(cost);
  out[0] = uint8_t(best);
  uint8_t* bytes = out + 1;
  // Only the chosen filter's bytes are made again.
  switch (best) {
    case 0:
      write_filtered16<0>(row, prev, in_vectors, bytes);
      break;
    case 1:
      write_filtered16<1>(row, prev, in_vectors, bytes);
      break;
    case 2:
      write_filtered16<2>(row, prev, in_vectors, bytes);
      break;
    case 3:
      write_filtered16<3>(row, prev, in_vectors, bytes);
      break;
    default:
      write_filtered16<4>(row, prev, in_vectors, bytes);
      break;
  }
  write_filtered(best, row, prev, in_vectors, n, bytes);
}
#endif

}  // namespace iconmill::png
