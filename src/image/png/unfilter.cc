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

// Sub on 4-byte pixels, sixteen bytes at a time: each vector's running sums
// in two shifted adds, then the last pixel before it added to all four.
// Two vectors per turn, the second's sum of the first's pixels taken
// before the pixel to their left is added, so that the chain from one turn
// to the next is one add and one shuffle.
__m128i running_sums4(__m128i x) {
  x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
  return _mm_add_epi8(x, _mm_slli_si128(x, 8));
}

size_t unfilter_sub4_sse2(uint8_t* row, size_t n) {
  __m128i left = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m128i x = running_sums4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
    __m128i y = running_sums4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + 16)));
    y = _mm_add_epi8(_mm_add_epi8(y, _mm_shuffle_epi32(x, 0xFF)), left);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, left));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i + 16), y);
    left = _mm_shuffle_epi32(y, 0xFF);
  }
  if (i + 16 <= n) {
    const __m128i x = running_sums4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, left));
    i += 16;
  }
  return i;
}

template <unsigned Step>
bool unfilter_row_sse2(uint8_t type, uint8_t* row, const uint8_t* __restrict prev, size_t n) {
  const __m128i low_bytes = _mm_set1_epi16(0xFF);
  __m128i a = _mm_setzero_si128();  // left, unfiltered
  __m128i c = _mm_setzero_si128();  // upper left
  switch (type) {
    case 1: {
      size_t i = 0;
      if constexpr (Step == 4) {
        i = unfilter_sub4_sse2(row, n);
        if (i > 0) a = load_pixel<Step>(row + i - Step);
      }
      for (; i + Step <= n; i += Step) {
        a = _mm_and_si128(_mm_add_epi16(load_pixel<Step>(row + i), a), low_bytes);
        store_pixel<Step>(row + i, a);
      }
      return true;
    }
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

// Rows of Average or Paeth (filter F) on 4-byte pixels, 3 to 8 of them at
// once, as a wavefront: lane k (4 bytes) of two vectors holds row k at
// pixel t - k in step t, so that the lane above has just made the pixel
// above, and the one above left the step before. Each step then makes one
// pixel of every row with the operations of one, on 16 bytes:
//   a (left)        = lane k of the last step,
//   b (above)       = lane k - 1 of the last step, the row above the first
//                     for lane 0,
//   c (above left)  = b of the last step.
// Lanes left of their row's start are zeros (so are a, b and c of a row's
// first pixel); lanes past its end, and those of rows beyond the last, make
// bytes that nothing reads or keeps.
template <int F, int Rows>
class wavefront {
 public:
  static constexpr int rows = Rows;
  static constexpr int regs = (Rows + 3) / 4;

  // Rows of `n` bytes (n a multiple of 4) lying `stride` bytes apart from
  // `first`; `prev` is the row above the first, unfiltered.
  wavefront(uint8_t* first, size_t stride, const uint8_t* prev, size_t n)
      : first_(first), stride_(stride), prev_(prev), width_(n / 4) {}

  void run() {
    const size_t steps = width_ + rows - 1;
    size_t t = 0;
    while (t < steps) {
      // Four steps from whole vectors where every lane is within its row;
      // the first and last steps lane by lane.
      if (t >= rows - 1 && t + 4 <= width_) {
        four_steps(t);
        t += 4;
      } else {
        one_step(t++);
      }
    }
  }

 private:
  uint8_t* row(int k) const { return first_ + size_t(k) * stride_; }

  // One step, given each vector's filtered bytes and the pixel above the
  // first row in lane 0 (the other lanes zero).
  void step(const __m128i (&x)[regs], __m128i above_first) {
    __m128i made[regs];
    for (int r = 0; r < regs; ++r) {
      const __m128i a = made_[r];
      const __m128i from_above = r == 0 ? above_first : _mm_srli_si128(made_[r - 1], 12);
      const __m128i b = _mm_or_si128(_mm_slli_si128(a, 4), from_above);
      __m128i predicted;
      if constexpr (F == 3) {
        // floor((a + b) / 2): the rounded-up mean less the dropped half.
        predicted =
            _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
      } else {
        predicted = paeth_predictor_bytes(a, b, above_[r]);
      }
      above_[r] = b;
      made[r] = _mm_add_epi8(x[r], predicted);
    }
    for (int r = 0; r < regs; ++r) made_[r] = made[r];
  }

  // Step t, lane by lane: the bytes of pixels outside their rows are not
  // read (zeros instead) nor written.
  void one_step(size_t t) {
    alignas(16) uint8_t lanes[4 * regs][4] = {};
    for (int k = 0; k < rows; ++k) {
      if (t >= size_t(k) && t - k < width_) std::memcpy(lanes[k], row(k) + 4 * (t - k), 4);
    }
    __m128i x[regs];
    for (int r = 0; r < regs; ++r)
      x[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes[4 * r]));
    uint32_t above = 0;
    if (t < width_) std::memcpy(&above, prev_ + 4 * t, 4);
    step(x, _mm_cvtsi32_si128(int(above)));
    for (int r = 0; r < regs; ++r)
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes[4 * r]), made_[r]);
    for (int k = 0; k < rows; ++k) {
      if (t >= size_t(k) && t - k < width_) std::memcpy(row(k) + 4 * (t - k), lanes[k], 4);
    }
  }

  // The 4x4 transposition of 4-byte lanes: v[i] lane j to v[j] lane i.
  static void transpose(__m128i& v0, __m128i& v1, __m128i& v2, __m128i& v3) {
    const __m128i t0 = _mm_unpacklo_epi32(v0, v1), t1 = _mm_unpacklo_epi32(v2, v3);
    const __m128i t2 = _mm_unpackhi_epi32(v0, v1), t3 = _mm_unpackhi_epi32(v2, v3);
    v0 = _mm_unpacklo_epi64(t0, t1);
    v1 = _mm_unpackhi_epi64(t0, t1);
    v2 = _mm_unpacklo_epi64(t2, t3);
    v3 = _mm_unpackhi_epi64(t2, t3);
  }

  // Steps t to t + 3, every lane within its row: row k's four pixels from
  // t - k on are read and written as one vector, turned into the steps'
  // lanes and back by transposition.
  void four_steps(size_t t) {
    __m128i v[4][regs];  // [step][vector], after the transposition
    for (int r = 0; r < regs; ++r) {
      __m128i l[4];
      for (int j = 0; j < 4; ++j) {
        const int k = 4 * r + j;
        l[j] = k < rows ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row(k) + 4 * (t - k)))
                        : _mm_setzero_si128();
      }
      transpose(l[0], l[1], l[2], l[3]);
      for (int j = 0; j < 4; ++j) v[j][r] = l[j];
    }
    const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev_ + 4 * t));
    const __m128i lane0 = _mm_cvtsi32_si128(-1);
    const __m128i above_first[4] = {
        _mm_and_si128(above, lane0), _mm_and_si128(_mm_srli_si128(above, 4), lane0),
        _mm_and_si128(_mm_srli_si128(above, 8), lane0), _mm_srli_si128(above, 12)};
    for (int j = 0; j < 4; ++j) {
      step(v[j], above_first[j]);
      for (int r = 0; r < regs; ++r) v[j][r] = made_[r];
    }
    for (int r = 0; r < regs; ++r) {
      __m128i l[4] = {v[0][r], v[1][r], v[2][r], v[3][r]};
      transpose(l[0], l[1], l[2], l[3]);
      for (int j = 0; j < 4; ++j) {
        const int k = 4 * r + j;
        if (k < rows) _mm_storeu_si128(reinterpret_cast<__m128i*>(row(k) + 4 * (t - k)), l[j]);
      }
    }
  }

  uint8_t* const first_;
  const size_t stride_;
  const uint8_t* const prev_;
  const size_t width_;        // in pixels
  __m128i made_[regs] = {};   // the last step's pixels
  __m128i above_[regs] = {};  // the last step's b: this step's c
};

template <int F, int Rows>
void unfilter_rows_sse2(uint8_t* first, const uint8_t* prev, size_t n) {
  wavefront<F, Rows>(first, n + 1, prev, n).run();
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

unfilter_rows_fn unfilter_rows_sse2_for(unsigned step, uint8_t type, unsigned count) {
  if (step != 4 || count < min_run || count > max_run) return nullptr;
  const auto of_type = [&]<int F>() -> unfilter_rows_fn {
    switch (count) {
      case 3:
        return unfilter_rows_sse2<F, 3>;
      case 4:
        return unfilter_rows_sse2<F, 4>;
      case 5:
        return unfilter_rows_sse2<F, 5>;
      case 6:
        return unfilter_rows_sse2<F, 6>;
      case 7:
        return unfilter_rows_sse2<F, 7>;
      default:
        return unfilter_rows_sse2<F, 8>;
    }
  };
  if (type == 3) return of_type.template operator()<3>();
  if (type == 4) return of_type.template operator()<4>();
  return nullptr;
}

size_t unfilter_next_rows_sse2(uint8_t* data, size_t left, const uint8_t* prev, size_t n,
                               unsigned step) {
  const size_t stride = n + 1;
  const uint8_t type = data[0];
  // A run of rows of one type, where there is a routine for it.
  size_t run = 1;
  while (run < max_run && run < left && data[run * stride] == type) ++run;
  if (const unfilter_rows_fn rows = unfilter_rows_sse2_for(step, type, unsigned(run))) {
    rows(data + 1, prev, n);
    return run;
  }
  // In pairs, but for Sub on 4-byte pixels, whose rows go faster alone.
  const bool sub4 = step == 4 && (type == 1 || (left >= 2 && data[stride] == 1));
  if (left >= 2 && !sub4) {
    if (const unfilter_two_fn two = unfilter_two_rows_sse2_for(step, type, data[stride])) {
      two(data + 1, data + stride + 1, prev, n);
      return 2;
    }
  }
  return unfilter_row_sse2_for(step)(type, data + 1, prev, n) ? 1 : 0;
}
#endif

size_t unfilter_next_rows_plain(uint8_t* data, size_t, const uint8_t* prev, size_t n,
                                unsigned step) {
  return unfilter_row_plain_for(step)(data[0], data + 1, prev, n) ? 1 : 0;
}

}  // namespace iconmill::png
