// The one division of premultiplied colours that SVG, AVIF, HEIF and TIFF
// share: the nearest 8-bit colour, halves up, whatever the units.

#include "image/premultiply.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace iconmill::test {
namespace {

// Whether `r` is 255 * c / a rounded to the nearest integer, halves up:
// r - 1/2 <= 255 c / a < r + 1/2.
bool nearest(uint64_t r, uint64_t c, uint64_t a) {
  return (2 * r + 1) * a > 510 * c && (2 * r) * a <= 510 * c + a;
}

TEST(Unpremultiply, EveryEightBitColourUnderEveryAlphaIsTheNearest) {
  for (uint32_t a = 1; a < 256; ++a) {
    for (uint32_t c = 0; c <= a; ++c) {
      ASSERT_TRUE(nearest(unpremultiply(c, a), c, a)) << "c " << c << ", a " << a;
    }
  }
}

TEST(Unpremultiply, SixteenBitUnitsAreTheNearestToo) {
  for (uint32_t a : {1u, 2u, 255u, 256u, 257u, 1000u, 32767u, 32768u, 65534u, 65535u}) {
    for (uint32_t c = 0; c <= a; ++c) {
      ASSERT_TRUE(nearest(unpremultiply(c, a), c, a)) << "c " << c << ", a " << a;
    }
  }
}

TEST(Unpremultiply, NothingUnderAlphaZeroAndAColourOverItsAlphaIsFull) {
  EXPECT_EQ(unpremultiply(0, 0), 0);
  EXPECT_EQ(unpremultiply(200, 0), 0);
  EXPECT_EQ(unpremultiply(101, 100), 255);
  EXPECT_EQ(unpremultiply(255, 1), 255);
  EXPECT_EQ(unpremultiply(65535, 256), 255);
}

TEST(Unpremultiply, RgbaPixelsKeepTheirAlphaAndOpaqueOnesTheirColour) {
  std::array<uint8_t, 16> pixels = {
      10, 20, 30, 255,  // opaque: unchanged
      64, 32, 0,  128,  // half: doubled, rounded
      9,  8,  7,  0,    // transparent: black
      1,  0,  60, 60,   // a colour equal to its alpha: full
  };
  unpremultiply_rgba(pixels.data(), 4);
  const std::array<uint8_t, 16> straight = {10, 20, 30, 255, 128, 64, 0,   128,
                                            0,  0,  0,  0,   4,   0,  255, 60};
  EXPECT_EQ(pixels, straight);
}

}  // namespace
}  // namespace iconmill::test
