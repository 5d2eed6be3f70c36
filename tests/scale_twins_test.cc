// The scaler's plain routines against their SSE2 twins, bit for bit: the
// plain ones are what processors without SSE2 run, and the icon must not
// depend on the processor.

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

using premultiply_fn = void (*)(const uint8_t*, uint32_t, float*);
using resample_fn = void (*)(const axis_map&, float, const float*, float*);
using unpremultiply_fn = void (*)(const float*, uint32_t, uint8_t*);

#if defined(__SSE2__)
constexpr premultiply_fn premultiply_sse2 = premultiply_row_sse2;
constexpr resample_fn resample_sse2 = resample_across_sse2;
constexpr unpremultiply_fn unpremultiply_sse2 = unpremultiply_row_sse2;
#else
constexpr premultiply_fn premultiply_sse2 = nullptr;
constexpr resample_fn resample_sse2 = nullptr;
constexpr unpremultiply_fn unpremultiply_sse2 = nullptr;
#endif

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

TEST_F(Twins, PremultiplyEveryColourAndAlpha) {
  std::vector<uint8_t> bytes;
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c) {
      bytes.insert(bytes.end(), {uint8_t(c), uint8_t(255 - c), uint8_t(c ^ 0x5A), uint8_t(a)});
    }
  }
  const uint32_t width = uint32_t(bytes.size() / 4);
  std::vector<float> plain(bytes.size()), sse2(bytes.size());
  premultiply_row_plain(bytes.data(), width, plain.data());
  premultiply_sse2(bytes.data(), width, sse2.data());
  EXPECT_TRUE(same_bits(plain, sse2));
}

TEST_F(Twins, PremultiplyEveryWidthUpTo40Unaligned) {
  for (uint32_t width = 1; width <= 40; ++width) {
    std::vector<uint8_t> bytes(size_t{width} * 4 + 1);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    // The sentinel after the row shows a write beyond it.
    std::vector<float> plain(size_t{width} * 4 + 1, -1.0f), sse2 = plain;
    premultiply_row_plain(bytes.data() + 1, width, plain.data());
    premultiply_sse2(bytes.data() + 1, width, sse2.data());
    EXPECT_TRUE(same_bits(plain, sse2)) << width << " px";
  }
}

TEST_F(Twins, ResampleRandomMaps) {
  constexpr uint32_t source_width = 64;
  for (uint32_t width = 1; width <= 40; ++width) {
    for (int round = 0; round < 20; ++round) {
      axis_map m;
      for (uint32_t x = 0; x < width; ++x) {
        // 0 (padding) to 9 source pixels, odd and even; now and then a long run.
        const uint32_t n = rng() % 16 == 0 ? 20 + rng() % 31 : rng() % 10;
        m.first.push_back(rng() % (source_width - n + 1));
        m.count.push_back(n);
        m.offset.push_back(uint32_t(m.weight.size()));
        for (uint32_t k = 0; k < n; ++k) m.weight.push_back(unit() + 0x1p-20f);
      }
      std::vector<float> row(source_width * 4 + 1);
      for (float& v : row) v = spread();
      const float whole = unit() + 0.5f;
      std::vector<float> plain(size_t{width} * 4 + 1, -1.0f), sse2 = plain;
      resample_across_plain(m, whole, row.data() + 1, plain.data() + 1);
      resample_sse2(m, whole, row.data() + 1, sse2.data() + 1);
      ASSERT_TRUE(same_bits(plain, sse2)) << width << " px, round " << round;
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
  enum kind { premultiplied, near_halves, any_bits };
  std::vector<uint32_t> widths{1 << 16};
  for (uint32_t width = 1; width <= 40; ++width) widths.push_back(width);
  for (kind k : {premultiplied, near_halves, any_bits}) {
    for (uint32_t width : widths) {
      std::vector<float> sums(size_t{width} * 4 + 1);
      for (size_t i = 1; i < sums.size(); i += 4) {
        float* px = &sums[i];
        if (k == any_bits) {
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
  enum { photo, disc, patchy, faint } look;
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
};

void PrintTo(const picture_case& c, std::ostream* os) { *os << c.name; }

class ScalerTwins : public ::testing::TestWithParam<picture_case> {};

TEST_P(ScalerTwins, EverySquareHasTheSameBytes) {
  if (!sse2_built) GTEST_SKIP() << "no SSE2 on this processor";
  const rgba_picture source = make_picture(GetParam());
  const std::vector<rgba_picture> plain = scale_to_squares(source, sizes, kernel_set::plain);
  const std::vector<rgba_picture> sse2 = scale_to_squares(source, sizes, kernel_set::sse2);
  ASSERT_EQ(plain.size(), sizes.size());
  ASSERT_EQ(sse2.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_TRUE(same_bits(plain[i].pixels, sse2[i].pixels)) << sizes[i] << " px";
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, ScalerTwins, ::testing::ValuesIn(picture_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace iconmill::scaling
