#pragma once

// The scaler's fast row routines written once over a type of four float
// lanes, one pixel's channels, so that the plain build (kernels.cc) and the
// SSE2 build (kernels_sse2.cc) perform the same operations in the same
// order by construction. A lane type L provides
//   L::zero(), L::load(const float*), L::store(float*, L),
//   L::add(L, L), L::mul(float, L) (the float times every lane),
// each lane by lane with one rounding.

#include <cstdint>
#include <type_traits>

#include "image/scale/kernels.h"

namespace iconmill::scaling::lanes {

// resample_across_plain's sum for one target pixel of n source pixels
// `src`, all of them held. `count` is n, or std::integral_constant to fix n
// when compiling.
template <class L, class Count>
L target_sum(const float* src, Count count, float first_weight, float last_weight, float whole) {
  const uint32_t n = count;
  if (n >= 3) {
    L inner = L::load(src + 4), other = L::zero();
    // Pixels 2 .. n - 2 alternate between the two runs, starting with
    // `other`: two pairs at a time, then a pair, then one.
    const float* p = src + 8;
    uint32_t left = n - 3;
    for (; left >= 4; left -= 4, p += 16) {
      other = L::add(other, L::load(p));
      inner = L::add(inner, L::load(p + 4));
      other = L::add(other, L::load(p + 8));
      inner = L::add(inner, L::load(p + 12));
    }
    if (left >= 2) {
      other = L::add(other, L::load(p));
      inner = L::add(inner, L::load(p + 4));
      left -= 2;
      p += 8;
    }
    if (left == 1) other = L::add(other, L::load(p));
    const L sum = L::add(L::mul(first_weight, L::load(src)), L::mul(whole, L::add(inner, other)));
    return L::add(sum, L::mul(last_weight, L::load(src + (n - 1) * 4)));
  }
  L sum = L::zero();
  if (n >= 1) sum = L::add(sum, L::mul(first_weight, L::load(src)));
  if (n == 2) sum = L::add(sum, L::mul(last_weight, L::load(src + 4)));
  return sum;
}

// target_sum, or the lane type's own way to the same bits where it has
// one (a wider vector that takes both runs a step at a time).
template <class L, class Count>
L whole_target_sum(const float* src, Count count, float first_weight, float last_weight,
                   float whole) {
  if constexpr (requires { L::has_own_target_sum; }) {
    return L::own_target_sum(src, count, first_weight, last_weight, whole);
  } else {
    return target_sum<L>(src, count, first_weight, last_weight, whole);
  }
}

// The same where only source pixels lo .. hi - 1 of the n are held, the
// others being transparent (zero): the very operations, with zeros in
// their place.
template <class L>
L clipped_target_sum(const float* src, uint32_t n, float first_weight, float last_weight,
                     float whole, uint32_t lo, uint32_t hi) {
  const auto at = [&](uint32_t k) { return k >= lo && k < hi ? L::load(src + k * 4) : L::zero(); };
  if (n >= 3) {
    L inner = at(1), other = L::zero();
    uint32_t k = 2;
    for (; k + 2 < n; k += 2) {
      other = L::add(other, at(k));
      inner = L::add(inner, at(k + 1));
    }
    if (k + 1 < n) other = L::add(other, at(k));
    const L sum = L::add(L::mul(first_weight, at(0)), L::mul(whole, L::add(inner, other)));
    return L::add(sum, L::mul(last_weight, at(n - 1)));
  }
  L sum = L::zero();
  if (n >= 1) sum = L::add(sum, L::mul(first_weight, at(0)));
  if (n == 2) sum = L::add(sum, L::mul(last_weight, at(1)));
  return sum;
}

// The target pixel of n source pixels from `first`, of which the row holds
// `lit`.
template <class L, class Count>
L lit_target_sum(const float* row, uint32_t first, Count count, float first_weight,
                 float last_weight, float whole, span lit) {
  const uint32_t n = count;
  const float* src = row + size_t{first} * 4;
  if (first >= lit.begin && first + n <= lit.end) {
    return whole_target_sum<L>(src, count, first_weight, last_weight, whole);
  }
  const uint32_t lo = lit.begin > first ? lit.begin - first : 0;
  const uint32_t hi = lit.end > first ? lit.end - first : 0;
  return clipped_target_sum<L>(src, n, first_weight, last_weight, whole, lo, hi < n ? hi : n);
}

template <class L>
span resample_lit(const axis_map& cols, float whole, const float* row, span lit, float* out) {
  if (lit.empty()) return {};
  // Locals, which the stores to `out` cannot be taken to change.
  const uint32_t size = uint32_t(cols.count.size());
  const uint32_t *const first = cols.first.data(), *const count = cols.count.data();
  const uint32_t* const offset = cols.offset.data();
  const float* const weight = cols.weight.data();
  const auto touches = [&](uint32_t t) {
    return count[t] != 0 && first[t] < lit.end && first[t] + count[t] > lit.begin;
  };
  uint32_t begin = 0, end = size;
  while (begin < end && !touches(begin)) ++begin;
  while (end > begin && !touches(end - 1)) --end;
  for (uint32_t t = begin; t < end; ++t) {
    const uint32_t n = count[t];
    L sum = L::zero();
    if (n != 0) {
      const float* wt = weight + offset[t];
      sum = lit_target_sum<L>(row, first[t], n, wt[0], wt[n - 1], whole, lit);
    }
    L::store(out + size_t{t} * 4, sum);
  }
  return {begin, end};
}

template <class L, class Count>
span resample_uniform_with(const uniform_map& map, Count count, float whole, const float* row,
                           span lit, float* out) {
  const uniform_map cols = map;  // a local, which the stores to `out` cannot change
  const uint32_t n = count;
  // Target pixels begin + j, j in j0 .. j1 - 1, are those that touch lit.
  const uint32_t targets = cols.end - cols.begin;
  const uint32_t j0 = lit.begin > cols.first ? (lit.begin - cols.first) / n : 0;
  uint32_t j1 = lit.end > cols.first ? (lit.end - cols.first + n - 1) / n : 0;
  if (j1 > targets) j1 = targets;
  if (j0 >= j1) return {};
  // Only the first and the last may be clipped.
  const float* src = row + (size_t{cols.first} + size_t{j0} * n) * 4;
  float* to = out + size_t{cols.begin + j0} * 4;
  const auto clipped = [&](uint32_t j) {
    L::store(out + size_t{cols.begin + j} * 4,
             lit_target_sum<L>(row, cols.first + j * n, count, cols.first_weight, cols.last_weight,
                               whole, lit));
  };
  clipped(j0);
  src += size_t{n} * 4;
  to += 4;
  for (uint32_t j = j0 + 1; j + 1 < j1; ++j, src += size_t{n} * 4, to += 4) {
    L::store(to, whole_target_sum<L>(src, count, cols.first_weight, cols.last_weight, whole));
  }
  if (j1 - 1 > j0) clipped(j1 - 1);
  return {cols.begin + j0, cols.begin + j1};
}

template <class L>
span resample_uniform(const uniform_map& cols, float whole, const float* row, span lit,
                      float* out) {
  if (lit.empty() || cols.count == 0) return {};
  const auto fixed = [&](auto n) {
    return resample_uniform_with<L>(cols, n, whole, row, lit, out);
  };
  switch (cols.count) {
    case 1:
      return fixed(std::integral_constant<uint32_t, 1>{});
    case 2:
      return fixed(std::integral_constant<uint32_t, 2>{});
    case 3:
      return fixed(std::integral_constant<uint32_t, 3>{});
    case 4:
      return fixed(std::integral_constant<uint32_t, 4>{});
    case 5:
      return fixed(std::integral_constant<uint32_t, 5>{});
    case 6:
      return fixed(std::integral_constant<uint32_t, 6>{});
    case 7:
      return fixed(std::integral_constant<uint32_t, 7>{});
    case 8:
      return fixed(std::integral_constant<uint32_t, 8>{});
    default:
      return fixed(cols.count);
  }
}

// acc[x] = w * across[x], and acc[x] += w * across[x], for x below
// `width`, four floats each.
template <class L>
void weigh_row(float w, const float* across, uint32_t width, float* acc) {
  for (const float* const end = across + size_t{width} * 4; across != end; across += 4, acc += 4) {
    L::store(acc, L::mul(w, L::load(across)));
  }
}

template <class L>
void add_weighted_row(float w, const float* across, uint32_t width, float* acc) {
  for (const float* const end = across + size_t{width} * 4; across != end; across += 4, acc += 4) {
    L::store(acc, L::add(L::load(acc), L::mul(w, L::load(across))));
  }
}

// pending[x] = sums[2x] + sums[2x + 1].
template <class L>
void pair_sums(const float* sums, uint32_t width, float* pending) {
  for (const float* const end = pending + size_t{width} * 4; pending != end;
       pending += 4, sums += 8) {
    L::store(pending, L::add(L::load(sums), L::load(sums + 4)));
  }
}

// pending[x] = 0.25 * (pending[x] + (sums[2x] + sums[2x + 1])); a null
// `sums` is a row of zeros.
template <class L>
void average_pairs(const float* sums, uint32_t width, float* pending) {
  const float* const end = pending + size_t{width} * 4;
  if (!sums) {
    for (; pending != end; pending += 4) {
      L::store(pending, L::mul(0.25f, L::add(L::load(pending), L::zero())));
    }
    return;
  }
  for (; pending != end; pending += 4, sums += 8) {
    const L pair = L::add(L::load(sums), L::load(sums + 4));
    L::store(pending, L::mul(0.25f, L::add(L::load(pending), pair)));
  }
}

}  // namespace iconmill::scaling::lanes
