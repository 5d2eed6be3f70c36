// The scaler's fast routines against the general ones, and the plain,
// SSE2 and AVX2 twins against each other, bit for bit: the plain ones are
// what processors without SSE2 run, the icon must not depend on the
// processor, and no shortcut may change a bit. Inputs are made to hit the
// shortcuts' edges: transparent and opaque runs starting and ending at odd
// and even places, rows all of one kind, widths that are not a multiple of
// the vectors'.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "image/scale/kernels.h"
#include "png_to_ico_multi.h"

namespace iconmill::scaling {
namespace {

using premultiply_fn = span (*)(const uint8_t*, uint32_t, float*);
using resample_fn = span (*)(const axis_map&, float, const float*, span, float*);
using uniform_fn = span (*)(const uniform_map&, float, const float*, span, float*);
using unpremultiply_fn = void (*)(const float*, uint32_t, uint8_t*);
using row_fn = void (*)(float, const float*, uint32_t, float*);
using pairs_fn = void (*)(const float*, uint32_t, float*);

// The fast routines of each kind that this build and processor run.
template <class Fn>
struct twin {
  const char* name;
  Fn fn;
};

struct fast_set {
  const char* name;
  premultiply_fn premultiply;
  resample_fn resample;
  uniform_fn uniform;
  row_fn weigh, add_weighted;
};

std::vector<fast_set> fast_sets() {
  std::vector<fast_set> sets{{"plain", premultiply_lit_plain, resample_lit_plain,
                              resample_uniform_plain, weigh_row_plain, add_weighted_row_plain}};
#if defined(__SSE2__)
  sets.push_back({"sse2", premultiply_lit_sse2, resample_lit_sse2, resample_uniform_sse2,
                  weigh_row_sse2, add_weighted_row_sse2});
#endif
#if defined(ICONMILL_AVX2)
  if (avx2_usable()) {
    sets.push_back({"avx2", premultiply_lit_avx2, resample_lit_avx2, resample_uniform_avx2,
                    weigh_row_avx2, add_weighted_row_avx2});
  }
#endif
  return sets;
}

// 32 random bits at a time. The generator's sequence is fixed by the
// standard, unlike the library's distributions, so every platform tests the
// same inputs.
class random_bits {
 public:
  explicit random_bits(uint32_t seed) : engine_(seed) {}
  uint32_t operator()() { return uint32_t(engine_()); }

 private:
  std::mt19937 engine_;
};

class Twins : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sse2_built) GTEST_SKIP() << "no SSE2 on this processor";
  }
  random_bits rng{20240611};
  float unit() { return float(rng() >> 8) * 0x1p-24f; }  // [0, 1)
  // Anywhere in 2^-12 .. 2^12, sign included: sums whose order of addition
  // shows in their low bits.
  float spread() {
    const float v = std::ldexp(1.0f + unit(), int(rng() % 25) - 12);
    return rng() % 2 ? v : -v;
  }
};

// A mismatch as the index of the first differing float or byte.
template <typename Vector>
::testing::AssertionResult same_bits(const Vector& plain, const Vector& sse2) {
  constexpr size_t size = sizeof(plain[0]);
  if (plain.size() == sse2.size() &&
      std::memcmp(plain.data(), sse2.data(), plain.size() * size) == 0) {
    return ::testing::AssertionSuccess();
  }
  size_t i = 0;
  while (i < plain.size() && i < sse2.size() && std::memcmp(&plain[i], &sse2[i], size) == 0) ++i;
  if (i == plain.size() || i == sse2.size()) {
    return ::testing::AssertionFailure() << plain.size() << " vs " << sse2.size() << " elements";
  }
  return ::testing::AssertionFailure() << "first difference at element " << i << " of "
                                       << plain.size() << ": " << +plain[i] << " vs " << +sse2[i];
}

// Each fast premultiplying against the general one: the span of pixels
// from the first to the last whose alpha is not 0, the general floats
// inside it, nothing written outside it.
::testing::AssertionResult premultiplies_alike(const std::vector<uint8_t>& bytes, size_t skip,
                                               uint32_t width) {
  const uint8_t* rgba = bytes.data() + skip;
  std::vector<float> general(size_t{width} * 4);
  premultiply_row_plain(rgba, width, general.data());
  uint32_t begin = 0, end = width;
  while (begin < end && rgba[begin * 4 + 3] == 0) ++begin;
  while (end > begin && rgba[(end - 1) * 4 + 3] == 0) --end;
  for (const fast_set& set : fast_sets()) {
    // The sentinels show a write where none belongs.
    std::vector<float> fast(size_t{width} * 4 + 1, -1.0f);
    const span lit = set.premultiply(rgba, width, fast.data());
    if (lit.begin != begin || lit.end != end) {
      return ::testing::AssertionFailure() << set.name << ": span " << lit.begin << ".." << lit.end
                                           << ", not " << begin << ".." << end;
    }
    std::vector<float> want(fast.size(), -1.0f);
    std::copy(general.begin() + begin * 4, general.begin() + end * 4, want.begin() + begin * 4);
    if (auto same = same_bits(want, fast); !same) return same << " (" << set.name << ")";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Twins, PremultiplyEveryColourAndAlpha) {
  std::vector<uint8_t> bytes;
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c) {
      bytes.insert(bytes.end(), {uint8_t(c), uint8_t(255 - c), uint8_t(c ^ 0x5A), uint8_t(a)});
    }
  }
  EXPECT_TRUE(premultiplies_alike(bytes, 0, uint32_t(bytes.size() / 4)));
}

TEST_F(Twins, PremultiplyEveryWidthUpTo40Unaligned) {
  for (uint32_t width = 1; width <= 40; ++width) {
    std::vector<uint8_t> bytes(size_t{width} * 4 + 1);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    EXPECT_TRUE(premultiplies_alike(bytes, 1, width)) << width << " px";
  }
}

// Runs of clear (alpha 0, colour left in), opaque and translucent pixels,
// each run of any length from 0 to 19 and any place: the ends of the span
// and the blocks of 4, 8 and 16 pixels that the fast routines take whole.
TEST_F(Twins, PremultiplyRunsOfClearOpaqueAndTranslucent) {
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes{0x77};  // one byte before the row: unaligned
    const int runs = 1 + int(rng() % 6);
    for (int r = 0; r < runs; ++r) {
      const uint32_t kind = rng() % 3, length = rng() % 20;
      for (uint32_t i = 0; i < length; ++i) {
        const uint32_t v = rng();
        const uint8_t alpha = kind == 0 ? 0 : kind == 1 ? 255 : uint8_t(1 + v % 254);
        bytes.insert(bytes.end(), {uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24), alpha});
      }
    }
    const uint32_t width = uint32_t(bytes.size() / 4);
    ASSERT_TRUE(premultiplies_alike(bytes, 1, width))
        << "round " << round << ", " << width << " px";
  }
  // Rows of one kind, long enough for every block size.
  for (int alpha : {0, 255, 128}) {
    for (uint32_t width : {1u, 7u, 16u, 33u, 100u}) {
      std::vector<uint8_t> bytes(size_t{width} * 4 + 1, 200);
      for (uint32_t x = 0; x < width; ++x) bytes[1 + x * 4 + 3] = uint8_t(alpha);
      EXPECT_TRUE(premultiplies_alike(bytes, 1, width)) << alpha << ", " << width << " px";
    }
  }
}

// Random maps whose source ranges move right (as those the scaler makes):
// 0 (padding) to 9 source pixels, now and then a long run; neighbours may
// overlap by a pixel.
axis_map random_map(random_bits& rng, uint32_t width, uint32_t source_width) {
  axis_map m;
  uint32_t at = 0;
  for (uint32_t x = 0; x < width; ++x) {
    uint32_t n = rng() % 16 == 0 ? 20 + rng() % 31 : rng() % 10;
    if (at > 0 && rng() % 2) --at;
    if (at + n > source_width) n = source_width - at;
    m.first.push_back(at);
    m.count.push_back(n);
    m.offset.push_back(uint32_t(m.weight.size()));
    for (uint32_t k = 0; k < n; ++k) {
      m.weight.push_back(float(rng() >> 8) * 0x1p-24f + 0x1p-20f);
    }
    at += n;
  }
  return m;
}

// The row for the general routine (zeros outside `lit`) and for the fast
// ones (NaN outside it, which would show in any sum that read it).
struct lit_row {
  std::vector<float> general, fast;
};

// Premultiplied values are never negative: any float from 0 to 2^12, of
// any exponent.
lit_row make_lit_row(random_bits& rng, uint32_t width, span lit) {
  lit_row r{std::vector<float>(size_t{width} * 4 + 1, 0.0f),
            std::vector<float>(size_t{width} * 4 + 1, std::numeric_limits<float>::quiet_NaN())};
  for (uint32_t i = lit.begin * 4; i < lit.end * 4; ++i) {
    const float unit = float(rng() >> 8) * 0x1p-24f;
    const float v = rng() % 8 == 0 ? 0.0f : std::ldexp(1.0f + unit, int(rng() % 25) - 12);
    r.general[1 + i] = r.fast[1 + i] = v;
  }
  return r;
}

// Each fast resampling against the general one over the zero-extended row:
// the returned span holds the general sums, and outside it they are zero.
template <class Map, class Fn>
::testing::AssertionResult resamples_alike(const axis_map& general_map, const Map& map, Fn pick,
                                           float whole, const lit_row& row, span lit) {
  const uint32_t width = uint32_t(general_map.count.size());
  std::vector<float> general(size_t{width} * 4);
  resample_across_plain(general_map, whole, row.general.data() + 1, general.data());
  for (const fast_set& set : fast_sets()) {
    std::vector<float> fast(size_t{width} * 4 + 1, -1.0f);
    const span targets = pick(set)(map, whole, row.fast.data() + 1, lit, fast.data());
    if (targets.begin > targets.end || targets.end > width) {
      return ::testing::AssertionFailure()
             << set.name << ": span " << targets.begin << ".." << targets.end << " of " << width;
    }
    std::vector<float> want(fast.size(), -1.0f);
    for (uint32_t i = 0; i < width * 4; ++i) {
      if (i >= targets.begin * 4 && i < targets.end * 4) {
        want[i] = general[i];
      } else if (general[i] != 0.0f || std::signbit(general[i])) {
        return ::testing::AssertionFailure()
               << set.name << ": target " << i / 4 << " left out, its sum " << general[i];
      }
    }
    if (auto same = same_bits(want, fast); !same) return same << " (" << set.name << ")";
  }
  return ::testing::AssertionSuccess();
}

// A span of the row, its ends anywhere (empty now and then).
span random_lit(random_bits& rng, uint32_t source_width) {
  uint32_t a = rng() % (source_width + 1), b = rng() % (source_width + 1);
  if (rng() % 8 == 0) a = 0;
  if (rng() % 8 == 0) b = source_width;
  return {std::min(a, b), std::max(a, b)};
}

TEST_F(Twins, ResampleRandomMaps) {
  constexpr uint32_t source_width = 64;
  const auto pick = [](const fast_set& set) { return set.resample; };
  for (uint32_t width = 1; width <= 40; ++width) {
    for (int round = 0; round < 20; ++round) {
      const axis_map m = random_map(rng, width, source_width);
      const span lit = round == 0 ? span{0, source_width} : random_lit(rng, source_width);
      const lit_row row = make_lit_row(rng, source_width, lit);
      const float whole = unit() + 0.5f;
      ASSERT_TRUE(resamples_alike(m, m, pick, whole, row, lit))
          << width << " px, round " << round << ", lit " << lit.begin << ".." << lit.end;
    }
  }
}

// What a whole ratio of `count` source pixels to a target pixel gives, with
// `pad_before` and `pad_after` target pixels of padding, and first and last
// weights of their own (a ratio's own are all `whole`).
axis_map ratio_map(uint32_t count, uint32_t targets, uint32_t pad_before, uint32_t pad_after,
                   float first_weight, float last_weight, float whole) {
  axis_map m;
  for (uint32_t t = 0; t < pad_before + targets + pad_after; ++t) {
    const bool padding = t < pad_before || t >= pad_before + targets;
    m.first.push_back(padding ? (t < pad_before ? 0 : (targets - 1) * count)
                              : (t - pad_before) * count);
    m.count.push_back(padding ? 0 : count);
    m.offset.push_back(uint32_t(m.weight.size()));
    for (uint32_t k = 0; !padding && k < count; ++k) {
      m.weight.push_back(k == 0 ? first_weight : k + 1 == count ? last_weight : whole);
    }
  }
  return m;
}

TEST_F(Twins, ResampleUniformRatios) {
  const auto pick = [](const fast_set& set) { return set.uniform; };
  for (uint32_t count : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 20u, 21u}) {
    for (int round = 0; round < 60; ++round) {
      const uint32_t targets = 1 + rng() % 12, pad = rng() % 3, pad_after = rng() % 3;
      const float whole = 1.0f / float(count);
      const bool own_ends = round % 2;  // ends that a whole ratio does not give
      const axis_map m =
          ratio_map(count, targets, pad, pad_after, own_ends ? unit() + 0x1p-20f : whole,
                    own_ends ? unit() + 0x1p-20f : whole, whole);
      uniform_map u;
      ASSERT_TRUE(find_uniform(m, u)) << count << ":1";
      EXPECT_EQ(u.begin, pad);
      EXPECT_EQ(u.end, pad + targets);
      EXPECT_EQ(u.count, count);
      const uint32_t source_width = targets * count;
      const span lit = round < 2 ? span{0, source_width} : random_lit(rng, source_width);
      const lit_row row = make_lit_row(rng, source_width, lit);
      ASSERT_TRUE(resamples_alike(m, u, pick, whole, row, lit))
          << count << ":1, " << targets << " targets, round " << round << ", lit " << lit.begin
          << ".." << lit.end;
    }
  }
}

TEST(ScaleUniform, OnlyUniformMapsAreFound) {
  const axis_map ratio = ratio_map(4, 5, 1, 2, 0.25f, 0.25f, 0.25f);
  uniform_map u;
  ASSERT_TRUE(find_uniform(ratio, u));
  EXPECT_EQ(u.first, 0u);
  EXPECT_EQ(u.first_weight, 0.25f);
  struct bent {
    const char* what;
    void (*bend)(axis_map&);
  };
  const bent cases[] = {
      {"a count apart", [](axis_map& m) { m.count[3] = 3; }},
      {"a pixel skipped", [](axis_map& m) { m.first[4] += 1; }},
      {"a first weight apart", [](axis_map& m) { m.weight[m.offset[2]] = 0.5f; }},
      {"a last weight apart", [](axis_map& m) { m.weight[m.offset[2] + 3] = 0.5f; }},
      {"padding inside", [](axis_map& m) { m.count[3] = 0; }},
  };
  for (const bent& c : cases) {
    axis_map m = ratio;
    c.bend(m);
    EXPECT_FALSE(find_uniform(m, u)) << c.what;
  }
  EXPECT_FALSE(find_uniform(ratio_map(4, 0, 3, 0, 0.25f, 0.25f, 0.25f), u)) << "all padding";
}

// The rows down and the pairs for the half-size square: lane by lane, the
// same products and sums.
TEST_F(Twins, RowsDownAndPairs) {
  for (uint32_t width : {0u, 1u, 2u, 3u, 7u, 16u, 33u}) {
    std::vector<float> across(size_t{width} * 8 + 1), acc(size_t{width} * 4 + 1);
    for (float& v : across) v = spread();
    for (float& v : acc) v = spread();
    const float w = unit();
    std::vector<float> weighed(acc.size(), -1.0f), added = acc;
    for (uint32_t i = 0; i < width * 4; ++i) {
      weighed[i] = w * across[i];
      added[i] = acc[i] + w * across[i];
    }
    for (const fast_set& set : fast_sets()) {
      std::vector<float> out(acc.size(), -1.0f);
      set.weigh(w, across.data(), width, out.data());
      EXPECT_TRUE(same_bits(weighed, out)) << set.name << ", " << width << " px";
      out = acc;
      set.add_weighted(w, across.data(), width, out.data());
      EXPECT_TRUE(same_bits(added, out)) << set.name << ", " << width << " px";
    }
    std::vector<float> pairs(acc.size(), -1.0f), averaged = acc, averaged_zero = acc;
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        const float pair = across[x * 8 + c] + across[x * 8 + 4 + c];
        pairs[x * 4 + c] = pair;
        averaged[x * 4 + c] = 0.25f * (acc[x * 4 + c] + pair);
        averaged_zero[x * 4 + c] = 0.25f * (acc[x * 4 + c] + 0.0f);
      }
    }
    std::vector<twin<pairs_fn>> pair_sums{{"plain", pair_sums_plain}},
        average{{"plain", average_pairs_plain}};
#if defined(__SSE2__)
    pair_sums.push_back({"sse2", pair_sums_sse2});
    average.push_back({"sse2", average_pairs_sse2});
#endif
    for (const auto& f : pair_sums) {
      std::vector<float> out(acc.size(), -1.0f);
      f.fn(across.data(), width, out.data());
      EXPECT_TRUE(same_bits(pairs, out)) << f.name << ", " << width << " px";
    }
    for (const auto& f : average) {
      std::vector<float> out = acc;
      f.fn(across.data(), width, out.data());
      EXPECT_TRUE(same_bits(averaged, out)) << f.name << ", " << width << " px";
      out = acc;
      f.fn(nullptr, width, out.data());
      EXPECT_TRUE(same_bits(averaged_zero, out)) << f.name << ", zeros, " << width << " px";
    }
  }
}

// Premultiplied sums, their bytes as documented for the plain routine.
struct unpremultiply_case {
  const char* what;
  std::array<float, 4> sums;
  std::array<uint8_t, 4> bytes;
};

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

const unpremultiply_case unpremultiply_cases[] = {
    {"zero alpha and colour (0 * inf)", {0, 0, 0, 0}, {0, 0, 0, 0}},
    {"zero alpha under colour (inf)", {10, 200, 1e30f, 0}, {0, 0, 0, 0}},
    {"negative zero alpha", {1, 2, 3, -0.0f}, {0, 0, 0, 0}},
    {"alpha just under a half", {0.1f, 0.2f, 0.3f, 0.49f}, {0, 0, 0, 0}},
    {"alpha a millionth of the colour", {0.3f, 0.2f, 0.1f, 3e-7f}, {0, 0, 0, 0}},
    {"alpha a half, colour a millionth of it", {0.25f, 5e-7f, 0.5f, 0.5f}, {128, 0, 255, 1}},
    {"alpha a half, colour a million times it", {5e5f, 5e6f, 0, 0.5f}, {255, 0, 0, 1}},
    {"halves round up", {127.5f, 0.5f, 254.5f, 255}, {128, 1, 255, 255}},
    {"halves after the factor", {0.25f, 63.75f, 0.0625f, 127.5f}, {1, 128, 0, 128}},
    {"opaque", {0, 128, 255, 255}, {0, 128, 255, 255}},
    {"over 255 saturates", {256, 300, 1e9f, 255.5f}, {255, 255, 255, 255}},
    {"int32 edge", {2147483520.0f, 2147483648.0f, 4e9f, 255}, {255, 0, 0, 255}},
    {"negative colour", {-0.4f, -0.6f, -3e9f, 255}, {0, 0, 0, 255}},
    {"NaN and inf colour", {nan, inf, -inf, 255}, {0, 0, 0, 255}},
    {"NaN alpha", {1, 2, 3, nan}, {0, 0, 0, 0}},
    {"inf alpha", {1, 2, 3, inf}, {0, 0, 0, 0}},
    {"negative alpha", {1, 2, 3, -5}, {0, 0, 0, 0}},
};

std::vector<float> case_sums() {
  std::vector<float> sums;
  for (const unpremultiply_case& c : unpremultiply_cases) {
    sums.insert(sums.end(), c.sums.begin(), c.sums.end());
  }
  return sums;
}

// Runs everywhere: the contract that processors without SSE2 depend on.
TEST(ScalePlain, UnpremultiplyEdgeSumsGiveTheDocumentedBytes) {
  const std::vector<float> sums = case_sums();
  std::vector<uint8_t> bytes(sums.size());
  unpremultiply_row_plain(sums.data(), uint32_t(sums.size() / 4), bytes.data());
  for (size_t i = 0; i < std::size(unpremultiply_cases); ++i) {
    const unpremultiply_case& c = unpremultiply_cases[i];
    EXPECT_EQ(0, std::memcmp(bytes.data() + i * 4, c.bytes.data(), 4))
        << c.what << ": " << +bytes[i * 4] << " " << +bytes[i * 4 + 1] << " " << +bytes[i * 4 + 2]
        << " " << +bytes[i * 4 + 3];
  }
}

#if defined(__SSE2__)
constexpr unpremultiply_fn unpremultiply_sse2 = unpremultiply_row_sse2;
#else
constexpr unpremultiply_fn unpremultiply_sse2 = nullptr;
#endif

TEST_F(Twins, UnpremultiplyEdgeSums) {
  const std::vector<float> sums = case_sums();
  const uint32_t width = uint32_t(sums.size() / 4);
  std::vector<uint8_t> plain(sums.size()), sse2(sums.size());
  unpremultiply_row_plain(sums.data(), width, plain.data());
  unpremultiply_sse2(sums.data(), width, sse2.data());
  EXPECT_TRUE(same_bits(plain, sse2));
}

TEST_F(Twins, UnpremultiplyRandomSums) {
  // A float or two from n + 0.5, where adding 0.5 rounds.
  const auto near_half = [&] {
    const float half = float(rng() % 256) + 0.5f;
    return std::bit_cast<float>(std::bit_cast<uint32_t>(half) + rng() % 5 - 2);
  };
  // opaque_runs: sums of alpha 255 exactly (taken four at a time) in runs
  // of 0 to 9 among others.
  enum kind { premultiplied, near_halves, any_bits, opaque_runs };
  std::vector<uint32_t> widths{1 << 16};
  for (uint32_t width = 1; width <= 40; ++width) widths.push_back(width);
  for (kind k : {premultiplied, near_halves, any_bits, opaque_runs}) {
    for (uint32_t width : widths) {
      std::vector<float> sums(size_t{width} * 4 + 1);
      uint32_t run = 0;
      bool opaque = false;
      for (size_t i = 1; i < sums.size(); i += 4) {
        float* px = &sums[i];
        if (k == opaque_runs && run == 0) {
          run = 1 + rng() % 10;
          opaque = !opaque;
        }
        if (k == opaque_runs && run-- && opaque) {
          for (int c = 0; c < 3; ++c) px[c] = rng() % 4 ? near_half() : spread();
          px[3] = 255.0f;
        } else if (k == any_bits) {
          for (int c = 0; c < 4; ++c) px[c] = std::bit_cast<float>(rng());
        } else if (k == near_halves && i % 8 == 1) {
          // Alpha 255: the colour is rounded as it is.
          for (int c = 0; c < 3; ++c) px[c] = near_half();
          px[3] = 255.0f;
        } else {
          px[3] = k == near_halves ? near_half() : unit() * 256.0f;
          for (int c = 0; c < 3; ++c) px[c] = unit() * px[3];
        }
      }
      std::vector<uint8_t> plain(size_t{width} * 4 + 1, 0xEE), sse2 = plain;
      unpremultiply_row_plain(sums.data() + 1, width, plain.data());
      unpremultiply_sse2(sums.data() + 1, width, sse2.data());
      ASSERT_TRUE(same_bits(plain, sse2)) << "kind " << k << ", " << width << " px";
    }
  }
}

// Whole pictures through every kernel of each set, at every icon size.
struct picture_case {
  const char* name;
  uint32_t width, height;
  enum { photo, disc, patchy, faint, blocks } look;
};

rgba_picture make_picture(const picture_case& c) {
  rgba_picture p{c.width, c.height, pixel_buffer(size_t{c.width} * c.height * 4)};
  random_bits rng(c.width * 7919u + c.height);
  const double cx = c.width / 2.0, cy = c.height / 2.0, r = std::min(cx, cy) * 0.8;
  for (uint32_t y = 0; y < c.height; ++y) {
    for (uint32_t x = 0; x < c.width; ++x) {
      uint8_t* q = p.pixels.data() + (size_t{y} * c.width + x) * 4;
      const uint32_t noise = rng();
      switch (c.look) {
        case picture_case::photo:  // ramps under noise, opaque
          q[0] = uint8_t(x * 255 / c.width + noise % 41);
          q[1] = uint8_t(y * 255 / c.height + (noise >> 8) % 41);
          q[2] = uint8_t(noise >> 16);
          q[3] = 255;
          break;
        case picture_case::disc: {  // flat colours, antialiased edge, clear outside
          const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
          const double cover = std::clamp(r - d + 0.5, 0.0, 1.0);
          q[0] = d < r / 2 ? 250 : 30;
          q[1] = d < r / 2 ? 200 : 120;
          q[2] = d < r / 2 ? 20 : 220;
          q[3] = uint8_t(std::lround(cover * 255));
          break;
        }
        case picture_case::patchy:  // any colour, any alpha, a clear band at the left
          std::memcpy(q, &noise, 4);
          if (x < c.width / 5) q[3] = 0;
          break;
        case picture_case::blocks: {  // clear, opaque and translucent blocks of odd sizes
          const uint32_t kind = (x / 7 + y / 5 + (x / 13) * (y / 11)) % 5;
          std::memcpy(q, &noise, 3);
          q[3] = kind < 2 ? 0 : kind < 4 ? 255 : uint8_t(noise >> 24);
          if (y % 17 == 3) q[3] = 0;  // rows wholly clear
          break;
        }
        case picture_case::faint:  // alpha 1 to 3: sums close to where alpha rounds to 0
          std::memcpy(q, &noise, 3);
          q[3] = uint8_t(1 + (noise >> 24) % 3);
          break;
      }
    }
  }
  return p;
}

const picture_case picture_cases[] = {
    {"photo_1024x768", 1024, 768, picture_case::photo},
    {"disc_1100x1200", 1100, 1200, picture_case::disc},
    {"disc_512x512", 512, 512, picture_case::disc},
    {"patchy_300x200", 300, 200, picture_case::patchy},
    {"patchy_13x7", 13, 7, picture_case::patchy},
    {"patchy_1x1", 1, 1, picture_case::patchy},
    {"patchy_3x40", 3, 40, picture_case::patchy},
    {"faint_257x255", 257, 255, picture_case::faint},
    {"faint_5x3", 5, 3, picture_case::faint},
    // Whole ratios to 256 (2:1, 3:1, 4:1, 8:1) and 48, without and with
    // padding; ratios that are not whole; enlarging.
    {"blocks_512x512", 512, 512, picture_case::blocks},
    {"blocks_768x768", 768, 768, picture_case::blocks},
    {"blocks_1024x1024", 1024, 1024, picture_case::blocks},
    {"blocks_2048x256", 2048, 256, picture_case::blocks},
    {"blocks_1024x480", 1024, 480, picture_case::blocks},
    {"blocks_96x960", 96, 960, picture_case::blocks},
    {"blocks_1000x999", 1000, 999, picture_case::blocks},
    {"blocks_41x37", 41, 37, picture_case::blocks},
    {"blocks_16x16", 16, 16, picture_case::blocks},
    {"disc_1024x1024", 1024, 1024, picture_case::disc},
    {"photo_768x1024", 768, 1024, picture_case::photo},
};

void PrintTo(const picture_case& c, std::ostream* os) { *os << c.name; }

class ScalerTwins : public ::testing::TestWithParam<picture_case> {};

TEST_P(ScalerTwins, EverySquareHasTheSameBytes) {
  const rgba_picture source = make_picture(GetParam());
  const std::vector<rgba_picture> general = scale_to_squares(source, sizes, kernel_set::general);
  ASSERT_EQ(general.size(), sizes.size());
  for (kernel_set set : {kernel_set::plain, kernel_set::sse2, kernel_set::avx2}) {
    if (set == kernel_set::sse2 && !sse2_built) continue;
    if (set == kernel_set::avx2 && !avx2_usable()) continue;
    const std::vector<rgba_picture> fast = scale_to_squares(source, sizes, set);
    ASSERT_EQ(fast.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_TRUE(same_bits(general[i].pixels, fast[i].pixels))
          << "set " << int(set) << ", " << sizes[i] << " px";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, ScalerTwins, ::testing::ValuesIn(picture_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace iconmill::scaling
