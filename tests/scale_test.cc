/*
 * Tests `scale_to_squares`, which turns a picture into square pictures of the requested sizes.
 * Small helpers build solid pictures, set and read single pixels, and ask for one size at a time.
 * The tests check several things: reduction is an area mean in premultiplied alpha, whole-ratio
 * enlargement copies pixels as blocks, and non-square sources are centred with transparent
 * padding. They also check that opaque or flat-coloured sources come out unchanged in alpha and
 * colour.
 */
#include "image/scale/scale.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>

#include "png_to_ico_multi.h"

namespace iconmill {
namespace {

using rgba = std::array<uint8_t, 4>;

rgba_picture filled(uint32_t w, uint32_t h, rgba colour) {
  rgba_picture p{w, h, pixel_buffer(size_t{w} * h * 4)};
  for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = colour[i % 4];
  return p;
}

void set(rgba_picture& p, uint32_t x, uint32_t y, rgba c) {
  std::copy(c.begin(), c.end(), p.pixels.begin() + (size_t{y} * p.width + x) * 4);
}

rgba at(const rgba_picture& p, uint32_t x, uint32_t y) {
  const uint8_t* q = p.pixels.data() + (size_t{y} * p.width + x) * 4;
  return {q[0], q[1], q[2], q[3]};
}

// Asks for a single size and moves that one square out of the returned vector.
rgba_picture scale1(const rgba_picture& source, uint32_t size) {
  const uint32_t sizes[] = {size};
  return std::move(scale_to_squares(source, sizes)[0]);
}

constexpr rgba red{255, 0, 0, 255};
constexpr rgba blue{0, 0, 255, 255};
constexpr rgba clear{0, 0, 0, 0};

// Each 2x2 block becomes one pixel. For the top-left block, the premultiplied red sum is
// 255+255+0+0 over 4, giving 127.5. Alpha is also 127.5, which rounds to 128, and unpremultiplying
// gives red 255. Unpremultiplied averaging would have let the transparent pixels' green leak in.
TEST(Scale, ReductionIsTheAreaMeanInPremultipliedAlpha) {
  // Transparent pixels carry a loud colour: none of it may reach the result.
  rgba_picture p = filled(4, 4, {0, 255, 0, 0});
  set(p, 0, 0, red);
  set(p, 1, 1, red);  // top-left 2x2 block: half red, half transparent
  for (uint32_t y = 2; y < 4; ++y)
    for (uint32_t x = 2; x < 4; ++x) set(p, x, y, blue);  // bottom-right: all blue
  set(p, 2, 0, {255, 255, 255, 255});
  set(p, 3, 0, {0, 0, 0, 255});
  set(p, 2, 1, {255, 255, 255, 255});
  set(p, 3, 1, {0, 0, 0, 255});  // top-right: opaque half white, half black
  const rgba_picture s = scale1(p, 2);
  EXPECT_EQ(at(s, 0, 0), (rgba{255, 0, 0, 128}));
  EXPECT_EQ(at(s, 1, 1), blue);
  // White and black average to 127.5 in each channel, which rounds up to 128.
  EXPECT_EQ(at(s, 1, 0), (rgba{128, 128, 128, 255}));
  EXPECT_EQ(at(s, 0, 1), clear);  // colour of fully transparent results is zeroed
}

// 2 to 16 and 2 to 256 are whole factors of 8 and 128. Every target pixel must equal its source
// pixel exactly, with no blending at the block boundaries.
TEST(Scale, EnlargedPixelArtStaysCrisp) {
  rgba_picture p = filled(2, 2, red);
  set(p, 1, 0, blue);
  set(p, 0, 1, blue);
  set(p, 1, 1, clear);
  for (uint32_t size : {16u, 256u}) {
    const rgba_picture s = scale1(p, size);
    const uint32_t half = size / 2;
    for (uint32_t y = 0; y < size; ++y) {
      for (uint32_t x = 0; x < size; ++x) {
        const rgba want = x < half ? (y < half ? red : blue) : (y < half ? blue : clear);
        ASSERT_EQ(at(s, x, y), want) << size << " px at " << x << "," << y;
      }
    }
  }
}

TEST(Scale, NonIntegerEnlargementBlendsOnlyAtBlockEdges) {
  rgba_picture p = filled(3, 3, red);
  set(p, 1, 1, blue);
  // Target pixel 5 covers source x 0.9375 to 1.125, so it straddles the red/blue boundary at
  // source x 1. Pixels 8, 2 and 13 lie wholly inside one source pixel.
  const rgba_picture s = scale1(p, 16);  // 16/3 target pixels per source pixel
  EXPECT_EQ(at(s, 8, 8), blue);
  EXPECT_EQ(at(s, 2, 2), red);
  EXPECT_EQ(at(s, 13, 8), red);
  const rgba edge = at(s, 5, 8);  // spans x = 5..6, the source pixel edge at 5.33
  EXPECT_GT(edge[0], 0);
  EXPECT_GT(edge[2], 0);
  EXPECT_EQ(edge[3], 255);
}

struct fit_case {
  uint32_t w, h, size;
  uint32_t first, last;  // covered rows (wide source) or columns (tall source)
};

void PrintTo(const fit_case& c, std::ostream* os) { *os << c.w << "x" << c.h << "_to_" << c.size; }

class ScaleFit : public ::testing::TestWithParam<fit_case> {};

TEST_P(ScaleFit, NonSquareSourceIsCentredWholeWithTransparentPadding) {
  const fit_case c = GetParam();
  const rgba_picture s = scale1(filled(c.w, c.h, red), c.size);
  const bool wide = c.w > c.h;
  for (uint32_t y = 0; y < c.size; ++y) {
    for (uint32_t x = 0; x < c.size; ++x) {
      const uint32_t across = wide ? y : x;  // position along the short side
      ASSERT_EQ(at(s, x, y), (across >= c.first && across <= c.last) ? red : clear)
          << c.w << "x" << c.h << " -> " << c.size << " at " << x << "," << y;
    }
  }
}

// The picture's long side fills the square and the short side is centred. For 1000x500 to 16, the
// height is 8 rows, starting at (16-8)/2 = 4, so rows 4 to 11 are covered. For 1x8 to 48, the
// width is 6, so columns 21 to 26 are covered.
INSTANTIATE_TEST_SUITE_P(Shapes, ScaleFit,
                         ::testing::Values(fit_case{4, 2, 4, 1, 2}, fit_case{2, 4, 4, 1, 2},
                                           fit_case{1000, 500, 16, 4, 11},
                                           fit_case{300, 600, 256, 64, 191},
                                           fit_case{8, 1, 16, 7, 8}, fit_case{1, 8, 48, 21, 26}));

TEST(Scale, FractionalPaddingEdgeIsPartlyCoveredAndKeepsItsColour) {
  // 3x1 into 4x4: the picture covers rows 1.33 .. 2.67.
  const rgba_picture s = scale1(filled(3, 1, blue), 4);
  EXPECT_EQ(at(s, 0, 0), clear);
  // Row 1 is covered from 1.33 to 2, a two-thirds share, so alpha is 255*2/3 = 170. Because colour
  // is unpremultiplied afterwards, it stays pure blue.
  EXPECT_EQ(at(s, 2, 1), (rgba{0, 0, 255, 170}));
  EXPECT_EQ(at(s, 2, 2), (rgba{0, 0, 255, 170}));
  EXPECT_EQ(at(s, 3, 3), clear);
}

TEST(Scale, OpaqueSquareSourceStaysOpaqueAtEverySize) {
  for (uint32_t side : {1u, 37u, 255u, 257u, 1000u}) {
    rgba_picture p{side, side, pixel_buffer(size_t{side} * side * 4)};
    uint32_t seed = 12345;
    for (size_t i = 0; i < p.pixels.size(); ++i) {
      // A linear congruential step; the high byte fills the colour channels while every alpha is
      // 255.
      seed = seed * 1103515245 + 12345;
      p.pixels[i] = i % 4 == 3 ? 255 : uint8_t(seed >> 24);
    }
    const auto out = scale_to_squares(p, sizes);
    ASSERT_EQ(out.size(), sizes.size());
    for (size_t k = 0; k < out.size(); ++k) {
      ASSERT_EQ(out[k].width, sizes[k]);
      ASSERT_EQ(out[k].height, sizes[k]);
      for (size_t i = 3; i < out[k].pixels.size(); i += 4) {
        ASSERT_EQ(out[k].pixels[i], 255) << side << " px source at size " << sizes[k];
      }
    }
  }
}

// Identical pixels average to themselves, so unpremultiplying must give back exactly 17, 200, 99,
// 77 at every size. Every 7th row and 5th column is sampled.
TEST(Scale, FlatColourSurvivesEveryReductionExactly) {
  const rgba colour{17, 200, 99, 77};
  for (const rgba_picture& s : scale_to_squares(filled(999, 999, colour), sizes)) {
    for (uint32_t y = 0; y < s.height; y += 7)
      for (uint32_t x = 0; x < s.width; x += 5) ASSERT_EQ(at(s, x, y), colour);
  }
}

}  // namespace
}  // namespace iconmill
