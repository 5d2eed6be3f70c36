// The TIFF decoder, fed files that libtiff itself writes in every layout:
// decoded pixels against values derived from the samples written, then
// broken, cut and oversized files with their exact messages; then its usual
// ways (libtiff reading the file unmapped, deflate strips inflated whole)
// held to its plain ones (mapped, a row at a time) on all of those and on
// files made to part them, and files read as they are decoded, shrinking
// under the reader.

#include "image/tiff/decode_tiff.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "decode_outcome.h"
#include "fixtures.h"
#include "image/decode/decode_image.h"
#include "image/limits.h"
#include "image/sys/file_io.h"
#include "image/tiff/libtiff_io.h"
#include "temp_dir.h"
#include "tiff_fixtures.h"

namespace iconmill::test {
namespace {

// ---- Making and checking pictures ------------------------------------------

uint16_t top_of(uint16_t bits) { return uint16_t((1u << bits) - 1); }

// Spread-out values of `bits` bits; at 16 bits, ones whose rounding to 8
// bits differs from truncation come often.
uint16_t hashed(size_t i, uint16_t bits) {
  static constexpr uint16_t wide[] = {0x0000, 0xFFFF, 0x00FF, 0x64F0, 0x80FF, 0x7F80, 0x0080};
  if (bits == 16 && i % 3 == 0) return wide[(i / 3) % std::size(wide)];
  uint32_t h = uint32_t(i) * 2654435761u;
  h ^= h >> 13;
  return uint16_t(h & top_of(bits));
}

uint8_t narrow(uint32_t v, uint16_t bits) {
  return uint8_t((v * 255 + top_of(bits) / 2) / top_of(bits));
}

uint8_t unpremultiply(uint32_t c, uint32_t a) {
  return a == 0 ? 0 : uint8_t(std::min<uint32_t>(255, (255 * c + a / 2) / a));
}

enum class alpha_kind { none, unassociated, associated, unspecified };

uint16_t extra_code(alpha_kind a) {
  switch (a) {
    case alpha_kind::unassociated:
      return EXTRASAMPLE_UNASSALPHA;
    case alpha_kind::associated:
      return EXTRASAMPLE_ASSOCALPHA;
    default:
      return EXTRASAMPLE_UNSPECIFIED;
  }
}

int colour_samples(uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_YCBCR:
    case PHOTOMETRIC_CIELAB:
      return 3;
    case PHOTOMETRIC_SEPARATED:
      return 4;
    default:
      return 1;
  }
}

// What the decoder must make of the recipe's values, for the kinds whose
// conversion is exact (not YCbCr, not Lab).
rgba_picture expected_rgba(const tiff_spec& s, alpha_kind alpha) {
  rgba_picture p{s.width, s.height, {}};
  const int n = colour_samples(s.photometric);
  const bool has_alpha = alpha == alpha_kind::unassociated || alpha == alpha_kind::associated;
  const bool premultiplied = alpha == alpha_kind::associated;
  const uint16_t top = top_of(s.bits);
  for (size_t px = 0; px < size_t{s.width} * s.height; ++px) {
    const uint16_t* v = &s.values[px * s.samples];
    const uint32_t a = has_alpha ? v[n] : top;
    uint8_t rgba[4] = {0, 0, 0, narrow(a, s.bits)};
    auto colour = [&](uint32_t c) {
      return premultiplied ? unpremultiply(c, a) : narrow(c, s.bits);
    };
    switch (s.photometric) {
      case PHOTOMETRIC_MINISBLACK:
        rgba[0] = rgba[1] = rgba[2] = colour(v[0]);
        break;
      case PHOTOMETRIC_MINISWHITE:
        rgba[0] = rgba[1] = rgba[2] = colour(top - v[0]);
        break;
      case PHOTOMETRIC_RGB:
        for (int c = 0; c < 3; ++c) rgba[c] = colour(v[c]);
        break;
      case PHOTOMETRIC_PALETTE:
        for (int c = 0; c < 3; ++c) {
          rgba[c] = uint8_t(s.colour_map[(size_t{1} << s.bits) * c + v[0]] >> 8);
        }
        break;
      case PHOTOMETRIC_SEPARATED: {
        // libtiff's conversion, which its tools use too.
        const uint32_t k = 255 - narrow(v[3], s.bits);
        for (int c = 0; c < 3; ++c) {
          const uint32_t rgb = k * (255 - narrow(v[c], s.bits)) / 255;
          rgba[c] = premultiplied ? unpremultiply(rgb, rgba[3]) : uint8_t(rgb);
        }
        break;
      }
      default:
        ADD_FAILURE() << "no exact expectation for photometric " << s.photometric;
    }
    p.pixels.insert(p.pixels.end(), rgba, rgba + 4);
  }
  return p;
}

testing::AssertionResult same_pixels(const rgba_picture& got, const rgba_picture& want,
                                     int tolerance = 0) {
  if (got.width != want.width || got.height != want.height) {
    return testing::AssertionFailure() << "got " << got.width << "x" << got.height << ", expected "
                                       << want.width << "x" << want.height;
  }
  for (size_t i = 0; i < want.pixels.size(); ++i) {
    const int g = got.pixels[i], w = want.pixels[i];
    if (std::abs(g - w) > tolerance) {
      const size_t px = i / 4;
      return testing::AssertionFailure()
             << "pixel (" << px % want.width << ", " << px / want.width << ") channel " << i % 4
             << ": got " << g << ", expected " << w << " (tolerance " << tolerance << ")";
    }
  }
  return testing::AssertionSuccess();
}

rgba_picture decode_ok(const std::vector<uint8_t>& file) {
  rgba_picture out;
  const error e = decode_image(file, out);
  EXPECT_FALSE(e) << error_text(e);
  return out;
}

std::string decode_failure(const std::vector<uint8_t>& file) {
  rgba_picture out;
  const error e = decode_image(file, out);
  EXPECT_TRUE(e) << "decoded";
  return error_text(e);
}

// ---- Every layout ------------------------------------------------------------

struct tiff_case {
  const char* name;
  uint16_t photometric;
  uint16_t bits;
  alpha_kind alpha = alpha_kind::none;
  bool separate = false;
  uint32_t tile = 0;            // square tiles of this size, else strips
  uint32_t rows_per_strip = 5;  // 0: one strip
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = 1;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  bool big_endian = false;
  bool bigtiff = false;
  int tolerance = 0;  // lossy compressions
  // libtiff 4.5's WebP encoder drops the colour of fully transparent pixels.
  bool colour_under_zero_alpha_lost = false;
};

void PrintTo(const tiff_case& c, std::ostream* os) { *os << c.name; }

// 37 x 23: neither side a multiple of a tile, a strip or a byte of samples.
constexpr uint32_t case_width = 37, case_height = 23;

tiff_spec spec_for(const tiff_case& c) {
  tiff_spec s;
  s.width = case_width;
  s.height = case_height;
  s.photometric = c.photometric;
  s.bits = c.bits;
  s.samples = uint16_t(colour_samples(c.photometric) + (c.alpha == alpha_kind::none ? 0 : 1));
  if (c.alpha != alpha_kind::none) s.extra = {extra_code(c.alpha)};
  s.separate = c.separate;
  s.tile_width = s.tile_height = c.tile;
  s.rows_per_strip = c.rows_per_strip;
  s.compression = c.compression;
  s.predictor = c.predictor;
  s.orientation = c.orientation;
  s.big_endian = c.big_endian;
  s.bigtiff = c.bigtiff;
  const size_t count = size_t{s.width} * s.height * s.samples;
  if (c.tolerance > 0) {
    // Lossy: smooth ramps from the shared pattern.
    const rgba_picture pattern = make_pattern(s.width, s.height, false);
    for (size_t i = 0; i < count; ++i) {
      s.values.push_back(pattern.pixels[i / s.samples * 4 + std::min<size_t>(i % s.samples, 2)]);
    }
  } else {
    for (size_t i = 0; i < count; ++i) s.values.push_back(hashed(i, s.bits));
  }
  if (c.alpha == alpha_kind::associated) {
    // Premultiplied: no colour above its alpha.
    const int n = colour_samples(c.photometric);
    for (size_t px = 0; px < count; px += s.samples) {
      for (int k = 0; k < n; ++k) {
        s.values[px + k] = uint16_t(uint32_t{s.values[px + k]} * s.values[px + n] / top_of(s.bits));
      }
    }
  }
  if (c.photometric == PHOTOMETRIC_PALETTE) {
    const size_t entries = size_t{1} << s.bits;
    for (int ch = 0; ch < 3; ++ch) {
      for (size_t k = 0; k < entries; ++k) {
        s.colour_map.push_back(uint16_t((k * (37 + 54 * ch) + 11 * ch) % 256 * 257));
      }
    }
  }
  return s;
}

class TiffVariant : public testing::TestWithParam<tiff_case> {};

TEST_P(TiffVariant, DecodesToTheSamplesWritten) {
  const tiff_case& c = GetParam();
  const tiff_spec s = spec_for(c);
  rgba_picture want = expected_rgba(s, c.alpha);
  if (c.colour_under_zero_alpha_lost) {
    for (size_t i = 0; i < want.pixels.size(); i += 4) {
      if (want.pixels[i + 3] == 0) std::memset(&want.pixels[i], 0, 3);
    }
  }
  EXPECT_TRUE(same_pixels(decode_ok(make_tiff(s)), want, c.tolerance));
}

constexpr uint16_t grey = PHOTOMETRIC_MINISBLACK, white = PHOTOMETRIC_MINISWHITE,
                   rgb = PHOTOMETRIC_RGB, palette = PHOTOMETRIC_PALETTE,
                   cmyk = PHOTOMETRIC_SEPARATED;
constexpr alpha_kind unassociated = alpha_kind::unassociated, associated = alpha_kind::associated;

std::vector<tiff_case> layout_cases() {
  return {
      // Grey at every depth, both ways round.
      tiff_case{"Grey1", grey, 1}, tiff_case{"Grey2", grey, 2}, tiff_case{"Grey4", grey, 4},
      tiff_case{"Grey8", grey, 8}, tiff_case{"Grey12", grey, 12}, tiff_case{"Grey16", grey, 16},
      tiff_case{"Grey5OneStrip", grey, 5, {}, false, 0, 0}, tiff_case{"White1", white, 1},
      tiff_case{"White8", white, 8}, tiff_case{"White16Tiled", white, 16, {}, false, 16},
      tiff_case{"GreyAlpha8", grey, 8, unassociated},
      tiff_case{"GreyAlpha16Associated", grey, 16, associated},
      tiff_case{"GreyAlpha8Separate", grey, 8, unassociated, true},
      tiff_case{"GreyAlpha4", grey, 4, unassociated},
      // Palettes.
      tiff_case{"Palette1", palette, 1}, tiff_case{"Palette2", palette, 2},
      tiff_case{"Palette4", palette, 4}, tiff_case{"Palette8", palette, 8},
      tiff_case{"Palette8Tiled", palette, 8, {}, false, 16},
      // RGB, contiguous and separate, stripped and tiled.
      tiff_case{"Rgb8", rgb, 8}, tiff_case{"Rgb8OneStrip", rgb, 8, {}, false, 0, 0},
      tiff_case{"Rgb8Separate", rgb, 8, {}, true}, tiff_case{"Rgb16", rgb, 16},
      tiff_case{"Rgb16Separate", rgb, 16, {}, true}, tiff_case{"Rgb4", rgb, 4},
      tiff_case{"Rgb12", rgb, 12}, tiff_case{"Rgb8Tiled", rgb, 8, {}, false, 16},
      tiff_case{"Rgb8TiledSeparate", rgb, 8, {}, true, 16},
      tiff_case{"Rgb16TiledSeparate", rgb, 16, {}, true, 32},
      tiff_case{"Rgb2Tiled", rgb, 2, {}, false, 16},
      tiff_case{"Rgb16BigEndian", rgb, 16, {}, false, 0, 5, COMPRESSION_NONE, 1, 1, true},
      tiff_case{"Rgb8BigTiff", rgb, 8, {}, false, 0, 5, COMPRESSION_NONE, 1, 1, false, true},
      tiff_case{"Rgb16BigEndianBigTiffTiled",
                rgb,
                16,
                {},
                false,
                16,
                0,
                COMPRESSION_NONE,
                1,
                1,
                true,
                true},
      // Alpha of both kinds.
      tiff_case{"Rgba8", rgb, 8, unassociated},
      tiff_case{"Rgba8Separate", rgb, 8, unassociated, true},
      tiff_case{"Rgba8Associated", rgb, 8, associated}, tiff_case{"Rgba16", rgb, 16, unassociated},
      tiff_case{"Rgba16Associated", rgb, 16, associated},
      tiff_case{"Rgba16TiledSeparate", rgb, 16, unassociated, true, 16},
      tiff_case{"Rgba8AssociatedTiled", rgb, 8, associated, false, 16},
      tiff_case{"RgbUnspecifiedExtraIsOpaque", rgb, 8, alpha_kind::unspecified},
      // CMYK.
      tiff_case{"Cmyk8", cmyk, 8}, tiff_case{"Cmyk8Separate", cmyk, 8, {}, true},
      tiff_case{"Cmyk16", cmyk, 16}, tiff_case{"Cmyk8Tiled", cmyk, 8, {}, false, 16},
      tiff_case{"CmykAlpha8", cmyk, 8, unassociated},
      // Orientation is ignored: rows as stored.
      tiff_case{
          "Rgb8BottomRight", rgb, 8, {}, false, 0, 5, COMPRESSION_NONE, 1, ORIENTATION_BOTRIGHT},
      tiff_case{"Rgb8BottomLeftTiled",
                rgb,
                8,
                {},
                false,
                16,
                5,
                COMPRESSION_NONE,
                1,
                ORIENTATION_BOTLEFT},
      tiff_case{"Grey8LeftTop", grey, 8, {}, false, 0, 5, COMPRESSION_NONE, 1, ORIENTATION_LEFTTOP},
      // Every compression that libtiff writes.
      tiff_case{"Rgb8Lzw", rgb, 8, {}, false, 0, 5, COMPRESSION_LZW},
      tiff_case{"Rgba8LzwPredictor", rgb, 8, unassociated, false, 0, 5, COMPRESSION_LZW, 2},
      tiff_case{"Rgb16LzwPredictorOneStrip", rgb, 16, {}, false, 0, 0, COMPRESSION_LZW, 2},
      tiff_case{"Rgb8Deflate", rgb, 8, {}, false, 0, 5, COMPRESSION_ADOBE_DEFLATE},
      tiff_case{
          "Grey16DeflatePredictorTiled", grey, 16, {}, false, 16, 0, COMPRESSION_ADOBE_DEFLATE, 2},
      tiff_case{"Rgb8OldDeflate", rgb, 8, {}, true, 0, 5, COMPRESSION_DEFLATE},
      tiff_case{"Rgb8PackBits", rgb, 8, {}, false, 0, 5, COMPRESSION_PACKBITS},
      tiff_case{"Palette4PackBits", palette, 4, {}, false, 0, 0, COMPRESSION_PACKBITS},
      tiff_case{"Rgb8Lzma", rgb, 8, {}, false, 0, 5, COMPRESSION_LZMA},
      tiff_case{"Rgba16Zstd", rgb, 16, unassociated, false, 16, 5, COMPRESSION_ZSTD},
      tiff_case{"Rgb8WebpLossless", rgb, 8, {}, false, 0, 0, COMPRESSION_WEBP},
      tiff_case{"Rgba8WebpLosslessTiled", rgb, 8, unassociated, false, 16, 0, COMPRESSION_WEBP, 1,
                1, false, false, 0, true},
      tiff_case{"Grey8Lerc", grey, 8, {}, false, 0, 5, COMPRESSION_LERC},
      tiff_case{"White1Group3", white, 1, {}, false, 0, 5, COMPRESSION_CCITTFAX3},
      tiff_case{"White1Group4", white, 1, {}, false, 0, 0, COMPRESSION_CCITTFAX4},
      tiff_case{"White1Group4Tiled", white, 1, {}, false, 16, 0, COMPRESSION_CCITTFAX4},
      tiff_case{"White1CcittRle", white, 1, {}, false, 0, 5, COMPRESSION_CCITTRLE},
      tiff_case{"Rgb8Jpeg", rgb, 8, {}, false, 0, 8, COMPRESSION_JPEG, 1, 1, false, false, 6},
      tiff_case{
          "Grey8JpegTiled", grey, 8, {}, false, 16, 0, COMPRESSION_JPEG, 1, 1, false, false, 6}};
}

INSTANTIATE_TEST_SUITE_P(Layouts, TiffVariant, testing::ValuesIn(layout_cases()),
                         [](const testing::TestParamInfo<tiff_case>& p) {
                           return std::string(p.param.name);
                         });

// ---- Colour through libjpeg and libtiff's conversions ------------------------

// RGB written as YCbCr by libjpeg (2 x 2 subsampling), read back as RGB.
TEST(TiffDecode, YcbcrJpegIsCloseToItsRgb) {
  for (uint32_t tile : {0u, 16u}) {
    SCOPED_TRACE(tile ? "tiled" : "stripped");
    tiff_spec s;
    s.width = 45;
    s.height = 33;
    s.photometric = PHOTOMETRIC_YCBCR;
    s.compression = COMPRESSION_JPEG;
    s.tile_width = s.tile_height = tile;
    s.rows_per_strip = 16;
    const rgba_picture source = make_pattern(s.width, s.height, false);
    for (size_t i = 0; i < source.pixels.size(); ++i) {
      if (i % 4 != 3) s.values.push_back(source.pixels[i]);
    }
    EXPECT_TRUE(same_pixels(decode_ok(make_tiff(s)), source, 8));
  }
}

// YCbCr without JPEG goes through libtiff's RGBA interface; its arithmetic
// is its own, so these are near the colours meant. (The independent reader
// test compares them exactly with libtiff's tiff2rgba.)
struct converted_case {
  const char* name;
  uint16_t subsampling_h, subsampling_v;
  uint32_t tile;
  uint16_t orientation;
};

class TiffYcbcr : public testing::TestWithParam<converted_case> {};

TEST_P(TiffYcbcr, IsNearItsRgbWithRowsAsStored) {
  const converted_case& c = GetParam();
  tiff_spec s;
  s.width = 36;
  s.height = 22;
  s.photometric = PHOTOMETRIC_YCBCR;
  s.subsampling[0] = c.subsampling_h;
  s.subsampling[1] = c.subsampling_v;
  s.tile_width = s.tile_height = c.tile;
  s.rows_per_strip = 4;
  s.orientation = c.orientation;
  // Flat colour over each subsampling block, so that subsampling loses
  // nothing; luma varies.
  rgba_picture want{s.width, s.height, {}};
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      const int luma = int(16 + (x * 5 + y * 3) % 200);
      const int cb = int(128 + (x / c.subsampling_h) % 9 * 5 - 20);
      const int cr = int(128 + (y / c.subsampling_v) % 7 * 6 - 18);
      s.values.insert(s.values.end(), {uint16_t(luma), uint16_t(cb), uint16_t(cr)});
      // ITU-R BT.601 at full range, libtiff's default reference black and white.
      const double r = luma + 1.402 * (cr - 128);
      const double g = luma - 0.344136 * (cb - 128) - 0.714136 * (cr - 128);
      const double b = luma + 1.772 * (cb - 128);
      for (double v : {r, g, b}) want.pixels.push_back(uint8_t(std::clamp(v + 0.5, 0.0, 255.0)));
      want.pixels.push_back(255);
    }
  }
  EXPECT_TRUE(same_pixels(decode_ok(make_tiff(s)), want, 2));
}

INSTANTIATE_TEST_SUITE_P(Examples, TiffYcbcr,
                         testing::Values(converted_case{"Full", 1, 1, 0, 1},
                                         converted_case{"Subsampled2x2", 2, 2, 0, 1},
                                         converted_case{"Subsampled2x1Tiled", 2, 1, 16, 1},
                                         converted_case{"BottomRight", 1, 1, 0, 3},
                                         converted_case{"Subsampled2x2TopRight", 2, 2, 0, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Alpha -------------------------------------------------------------------

// Every colour under alpha 1 to 20 comes back as written: libtiff's RGBA
// interface would premultiply it and lose most of it.
TEST(TiffDecode, UnassociatedAlphaKeepsTheColourOfBarelyVisiblePixels) {
  for (bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "separate" : "contiguous");
    tiff_spec s;
    s.width = 20;
    s.height = 16;
    s.samples = 4;
    s.extra = {EXTRASAMPLE_UNASSALPHA};
    s.separate = separate;
    rgba_picture want{s.width, s.height, {}};
    for (uint32_t y = 0; y < s.height; ++y) {
      for (uint32_t x = 0; x < s.width; ++x) {
        const uint8_t px[4] = {uint8_t(y * 16 + 3), uint8_t(255 - x * 12), uint8_t(x * y + 7),
                               uint8_t(x + 1)};
        s.values.insert(s.values.end(), px, px + 4);
        want.pixels.insert(want.pixels.end(), px, px + 4);
      }
    }
    EXPECT_TRUE(same_pixels(decode_ok(make_tiff(s)), want));
  }
}

// Premultiplied samples come back divided by their alpha, rounded; a colour
// above its alpha (not premultiplied at all) is held at white.
TEST(TiffDecode, AssociatedAlphaIsUnpremultipliedWithRounding) {
  tiff_spec s;
  s.width = 5;
  s.samples = 4;
  s.extra = {EXTRASAMPLE_ASSOCALPHA};
  s.values = {0, 0, 0, 0, 1, 2, 3, 3, 50, 100, 127, 128, 200, 100, 0, 255, 90, 10, 20, 40};
  const rgba_picture want{5, 1, pixel_buffer({0,   0,   0,   0,   85, 170, 255, 3,  100, 199,
                                              253, 128, 200, 100, 0,  255, 255, 64, 128, 40})};
  EXPECT_TRUE(same_pixels(decode_ok(make_tiff(s)), want));
}

// ---- Samples to 8 bits -------------------------------------------------------

TEST(TiffDecode, SixteenBitSamplesRoundToTheNearestEightBitValue) {
  tiff_spec s;
  s.width = 6;
  s.photometric = PHOTOMETRIC_MINISBLACK;
  s.bits = 16;
  s.samples = 1;
  // Truncation would give 0x00, 0x64, 0x80; 0x80FF lies just below 128.5.
  s.values = {0x00FF, 0x64F0, 0x80FF, 0x8080, 0xFF7F, 0xFFFF};
  const uint8_t want[] = {1, 0x65, 0x80, 0x80, 0xFF, 0xFF};
  const rgba_picture got = decode_ok(make_tiff(s));
  ASSERT_EQ(got.pixels.size(), 24u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got.pixels[i * 4], want[i]) << "pixel " << i;
}

// Old writers store colour maps of 8-bit values; libtiff reads them so
// when no entry is over 255, and so do we.
TEST(TiffDecode, PaletteOfEightBitEntriesIsTakenAsItIs) {
  tiff_spec s;
  s.width = 2;
  s.photometric = PHOTOMETRIC_PALETTE;
  s.bits = 1;
  s.samples = 1;
  s.values = {0, 1};
  s.colour_map = {10, 250, 20, 240, 30, 230};
  const rgba_picture want{2, 1, pixel_buffer({10, 20, 30, 255, 250, 240, 230, 255})};
  EXPECT_TRUE(same_pixels(decode_ok(make_tiff(s)), want));
}

TEST(TiffDecode, OnlyTheFirstPageIsRead) {
  tiff_case c{"TwoPages", rgb, 8};
  tiff_spec s = spec_for(c);
  s.second_page = true;
  EXPECT_TRUE(same_pixels(decode_ok(make_tiff(s)), expected_rgba(s, c.alpha)));
}

// ---- Broken files ------------------------------------------------------------

uint32_t get32(const std::vector<uint8_t>& f, size_t at) {
  return uint32_t{f[at]} | uint32_t{f[at + 1]} << 8 | uint32_t{f[at + 2]} << 16 |
         uint32_t{f[at + 3]} << 24;
}

void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
}

// Where the entry of `tag` lies in the first directory of a classic
// little-endian file.
size_t entry_of(const std::vector<uint8_t>& f, uint16_t tag) {
  const size_t ifd = get32(f, 4);
  const size_t count = f[ifd] | f[ifd + 1] << 8;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = ifd + 2 + 12 * i;
    if ((f[at] | f[at + 1] << 8) == tag) return at;
  }
  ADD_FAILURE() << "no tag " << tag;
  return 0;
}

// Value `index` of the SHORT or LONG entry of `tag`.
size_t value_at_of(const std::vector<uint8_t>& f, uint16_t tag, uint32_t index) {
  const size_t at = entry_of(f, tag);
  const bool is_short = (f[at + 2] | f[at + 3] << 8) == TIFF_SHORT;
  const uint32_t count = get32(f, at + 4);
  const size_t size = is_short ? 2 : 4;
  EXPECT_LT(index, count);
  const size_t values = count * size <= 4 ? at + 8 : get32(f, at + 8);
  return values + index * size;
}

uint32_t get_value(const std::vector<uint8_t>& f, uint16_t tag, uint32_t index = 0) {
  const size_t at = entry_of(f, tag);
  const size_t v = value_at_of(f, tag, index);
  if ((f[at + 2] | f[at + 3] << 8) == TIFF_SHORT) return f[v] | f[v + 1] << 8;
  return get32(f, v);
}

// Writes a SHORT entry's value as such; a LONG's whole.
void set_value(std::vector<uint8_t>& f, uint16_t tag, uint32_t value, uint32_t index = 0) {
  const size_t at = entry_of(f, tag);
  const size_t v = value_at_of(f, tag, index);
  if ((f[at + 2] | f[at + 3] << 8) == TIFF_SHORT && value > 0xFFFF) {
    // Widened to a LONG, in place.
    ASSERT_EQ(get32(f, at + 4), 1u);
    f[at + 2] = TIFF_LONG;
    put32(f, at + 8, value);
  } else if ((f[at + 2] | f[at + 3] << 8) == TIFF_SHORT) {
    f[v] = uint8_t(value);
    f[v + 1] = uint8_t(value >> 8);
  } else {
    put32(f, v, value);
  }
}

// An RGB picture of five strips, as libtiff lays it out: header, strips,
// then the directory.
std::vector<uint8_t> five_strips(uint16_t compression) {
  tiff_case c{"FiveStrips", rgb, 8};
  tiff_spec s = spec_for(c);
  s.compression = compression;
  return make_tiff(s);
}

struct refusal_case {
  const char* name;
  std::vector<uint8_t> (*make)();
  const char* message;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class TiffRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(TiffRefusal, SaysWhy) {
  const refusal_case& c = GetParam();
  const std::vector<uint8_t> file = c.make();
  // Nothing of libtiff's reaches the terminal; its words are in the message.
  testing::internal::CaptureStderr();
  const std::string message = decode_failure(file);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(message, c.message);
}

std::vector<uint8_t> cut_to(std::vector<uint8_t> file, size_t size) {
  file.resize(size);
  return file;
}

std::vector<refusal_case> refusal_cases() {
  return {
      refusal_case{"CutInsideTheHeader", [] { return cut_to(five_strips(COMPRESSION_NONE), 6); },
                   "damaged image: TIFF: Cannot read TIFF header"},
      refusal_case{"CutBeforeTheDirectory",
                   [] {
                     const auto f = five_strips(COMPRESSION_LZW);
                     return cut_to(f, get32(f, 4));
                   },
                   "damaged image: TIFF: Can not read TIFF directory count"},
      refusal_case{"CutInsideTheDirectory",
                   [] {
                     const auto f = five_strips(COMPRESSION_LZW);
                     return cut_to(f, get32(f, 4) + 2 + 12 * 3);
                   },
                   "damaged image: TIFF: Can not read TIFF directory"},
      refusal_case{"LastStripPastTheEnd",
                   [] {
                     auto f = five_strips(COMPRESSION_NONE);
                     set_value(f, TIFFTAG_STRIPBYTECOUNTS,
                               get_value(f, TIFFTAG_STRIPBYTECOUNTS, 4) + 5000, 4);
                     return f;
                   },
                   "damaged image: TIFF: the file is cut short: strip 5 of 5 ends at byte "
                   "7561, the file has 2736"},
      refusal_case{"NoDirectory",
                   [] {
                     auto f = five_strips(COMPRESSION_NONE);
                     put32(f, 4, 0);
                     return f;
                   },
                   "damaged image: TIFF: the file holds no image directory"},
      refusal_case{"HugeDeclaredSize",
                   [] {
                     auto f = five_strips(COMPRESSION_NONE);
                     set_value(f, TIFFTAG_IMAGEWIDTH, 100000);
                     set_value(f, TIFFTAG_IMAGELENGTH, 100000);
                     return f;
                   },
                   "picture too large: 100000x100000 pixels (the limit is 1024 megapixels)"},
      refusal_case{"ZeroWidth",
                   [] {
                     auto f = five_strips(COMPRESSION_NONE);
                     set_value(f, TIFFTAG_IMAGEWIDTH, 0);
                     return f;
                   },
                   "damaged image: TIFF: Computed scanline size is zero"},
      refusal_case{"MorePixelsThanItsStripsCanHold",
                   [] {
                     tiff_spec s = spec_for(tiff_case{"OneStrip", rgb, 8});
                     s.compression = COMPRESSION_LZW;
                     s.rows_per_strip = 0;
                     auto f = make_tiff(s);
                     set_value(f, TIFFTAG_IMAGEWIDTH, 8000);
                     set_value(f, TIFFTAG_IMAGELENGTH, 8000);
                     set_value(f, TIFFTAG_ROWSPERSTRIP, 8000);
                     return f;
                   },
                   "damaged image: TIFF: 8000x8000 pixels need 192000000 bytes of image data, "
                   "more than 2947 bytes of LZW data can hold"},
      refusal_case{"BrokenLzwStrip",
                   [] {
                     auto f = five_strips(COMPRESSION_LZW);
                     const uint32_t at = get_value(f, TIFFTAG_STRIPOFFSETS, 2);
                     for (uint32_t i = 0; i < 40; ++i) f[at + 3 + i] ^= 0x5A;
                     return f;
                   },
                   "damaged image: TIFF: Using code not yet in table"},
      refusal_case{"BrokenDeflateStrip",
                   [] {
                     auto f = five_strips(COMPRESSION_ADOBE_DEFLATE);
                     const uint32_t at = get_value(f, TIFFTAG_STRIPOFFSETS, 1);
                     f[at] ^= 0x55;
                     return f;
                   },
                   "damaged image: TIFF: Decoding error at scanline 5, incorrect header check"},
      refusal_case{"ThirtyTwoBitSamples",
                   [] {
                     tiff_spec s = spec_for(tiff_case{"Float", grey, 8});
                     s.bits = 32;
                     s.sample_format = SAMPLEFORMAT_IEEEFP;
                     return make_tiff(s);
                   },
                   "unsupported image: TIFF: 32 bits per sample (1 to 16 are read)"},
      refusal_case{"HalfFloatSamples",
                   [] {
                     tiff_spec s = spec_for(tiff_case{"Half", grey, 16});
                     s.sample_format = SAMPLEFORMAT_IEEEFP;
                     return make_tiff(s);
                   },
                   "unsupported image: TIFF: floating-point samples"},
      refusal_case{"SignedSamples",
                   [] {
                     tiff_spec s = spec_for(tiff_case{"Signed", grey, 8});
                     s.sample_format = SAMPLEFORMAT_INT;
                     return make_tiff(s);
                   },
                   "unsupported image: TIFF: signed integer samples"},
      refusal_case{"UnknownCompression",
                   [] {
                     auto f = five_strips(COMPRESSION_NONE);
                     set_value(f, TIFFTAG_COMPRESSION, 34712);
                     return f;
                   },
                   "unsupported image: TIFF: compression 34712 is not read"},
      // JBIG's codec needs jbigkit, which is GPL-2+: left out of both
      // builds, it is refused by name before anything is decoded.
      refusal_case{"Jbig",
                   [] {
                     auto f = five_strips(COMPRESSION_NONE);
                     set_value(f, TIFFTAG_COMPRESSION, COMPRESSION_JBIG);
                     return f;
                   },
                   "unsupported image: TIFF: compression 34661 (ISO JBIG) is not read"},
      // libtiff's conversions of these differ between processors.
      refusal_case{"CieLab",
                   [] {
                     tiff_spec s = spec_for(tiff_case{"Lab", PHOTOMETRIC_CIELAB, 8});
                     return make_tiff(s);
                   },
                   "unsupported image: TIFF: CIE L*a*b* colour is not read"},
      refusal_case{"InksOtherThanCmyk",
                   [] {
                     tiff_spec s = spec_for(tiff_case{"Inks", cmyk, 8});
                     s.ink_set = INKSET_MULTIINK;
                     return make_tiff(s);
                   },
                   "unsupported image: TIFF: Sorry, can not handle separated image with InkSet=2"}};
}

INSTANTIATE_TEST_SUITE_P(Examples, TiffRefusal, testing::ValuesIn(refusal_cases()),
                         [](const testing::TestParamInfo<refusal_case>& p) {
                           return std::string(p.param.name);
                         });

// Only the first directory is read, so a chain of directories that loops
// back costs nothing: the first page decodes.
TEST(TiffDecode, DirectoryLoopAfterTheFirstPageIsNeverFollowed) {
  tiff_spec s = spec_for(tiff_case{"Loop", rgb, 8});
  std::vector<uint8_t> f = make_tiff(s);
  const size_t ifd = get32(f, 4);
  const size_t entries = f[ifd] | f[ifd + 1] << 8;
  put32(f, ifd + 2 + 12 * entries, uint32_t(ifd));  // the next directory is itself
  EXPECT_TRUE(same_pixels(decode_ok(f), expected_rgba(s, alpha_kind::none)));
}

// ---- The usual ways against the plain ones ------------------------------------

outcome usual(const std::vector<uint8_t>& file) {
  return decoded_by([&](row_sink& out) { return decode_tiff(file, out); });
}

outcome plain(const std::vector<uint8_t>& file, tiff::plain_ways ways) {
  return decoded_by([&](row_sink& out) { return tiff::decode_tiff_plainly(file, ways, out); });
}

// The usual way gives what each plain way gives: libtiff mapped, rows one
// at a time, and both (the reader before it had the usual ways).
void expect_read_alike(const std::string& name, const std::vector<uint8_t>& file) {
  const outcome want = plain(file, {.mapped = true, .by_rows = true});
  EXPECT_EQ(usual(file), want) << name;
  EXPECT_EQ(plain(file, {.mapped = true}), want) << name << ", mapped";
  EXPECT_EQ(plain(file, {.by_rows = true}), want) << name << ", by rows";
}

using named_files = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// Deflate strips of the kinds the inflater here undoes itself: predictors,
// byte orders, 16 bits, one to five samples (libtiff's predictor has its own
// loops for three and four), a row of one pixel, strips of one row, of odd
// rows, of the whole picture, separate planes.
named_files deflate_files() {
  named_files files;
  struct variant {
    const char* name;
    uint16_t photometric, bits, samples;
    bool separate, big_endian;
    uint16_t predictor;
    uint32_t width, rows_per_strip;
  };
  for (const variant& v :
       {variant{"Rgb8", rgb, 8, 3, false, false, 1, 37, 5},
        variant{"Rgb8Predictor", rgb, 8, 3, false, false, 2, 37, 5},
        variant{"Rgba8Predictor", rgb, 8, 4, false, false, 2, 37, 7},
        variant{"Grey8PredictorOneRowStrips", grey, 8, 1, false, false, 2, 37, 1},
        variant{"GreyAlpha8Predictor", grey, 8, 2, false, false, 2, 37, 5},
        variant{"Rgba8ExtraPredictor", rgb, 8, 5, false, false, 2, 37, 5},
        variant{"Rgb8PredictorSeparate", rgb, 8, 3, true, false, 2, 37, 5},
        variant{"Rgb16Predictor", rgb, 16, 3, false, false, 2, 37, 5},
        variant{"Rgb16PredictorBigEndian", rgb, 16, 3, false, true, 2, 37, 5},
        variant{"Rgb16BigEndian", rgb, 16, 3, false, true, 1, 37, 5},
        variant{"Grey16PredictorBigEndianSeparate", grey, 16, 1, true, true, 2, 37, 6},
        variant{"Rgba16PredictorSeparateBigEndian", rgb, 16, 4, true, true, 2, 37, 23},
        variant{"Rgb8PredictorOnePixelWide", rgb, 8, 3, false, false, 2, 1, 4},
        variant{"Rgb8PredictorOneStrip", rgb, 8, 3, false, false, 2, 37, 0},
        variant{"Grey12", grey, 12, 1, false, false, 1, 37, 5},
        variant{"Palette4", palette, 4, 1, false, false, 1, 37, 3}}) {
    tiff_case c{v.name, v.photometric, v.bits};
    tiff_spec s = spec_for(c);
    s.width = v.width;
    s.samples = v.samples;
    if (v.samples == 4 && v.photometric == rgb) s.extra = {EXTRASAMPLE_UNASSALPHA};
    if (v.samples == 2) s.extra = {EXTRASAMPLE_UNASSALPHA};
    if (v.samples == 5) s.extra = {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED};
    s.values.clear();
    for (size_t i = 0; i < size_t{s.width} * s.height * s.samples; ++i) {
      s.values.push_back(hashed(i, s.bits));
    }
    s.separate = v.separate;
    s.big_endian = v.big_endian;
    s.predictor = v.predictor;
    s.rows_per_strip = v.rows_per_strip;
    s.compression = COMPRESSION_ADOBE_DEFLATE;
    files.emplace_back(v.name, make_tiff(s));
  }
  tiff_spec old = spec_for(tiff_case{"OldDeflate", rgb, 8});
  old.compression = COMPRESSION_DEFLATE;
  files.emplace_back("OldDeflate", make_tiff(old));
  return files;
}

// Strips whose byte `at` (from the strip's end where negative) is changed
// by `change`, in every strip or only the one given.
std::vector<uint8_t> with_strip_bytes(std::vector<uint8_t> f, int strip, long at,
                                      const std::function<void(uint8_t&)>& change) {
  const uint32_t strips = get32(f, entry_of(f, TIFFTAG_STRIPOFFSETS) + 4);
  for (uint32_t i = 0; i < strips; ++i) {
    if (strip >= 0 && uint32_t(strip) != i) continue;
    const size_t offset = get_value(f, TIFFTAG_STRIPOFFSETS, i);
    const size_t bytes = get_value(f, TIFFTAG_STRIPBYTECOUNTS, i);
    change(f[at < 0 ? offset + bytes - size_t(-at) : offset + size_t(at)]);
  }
  return f;
}

// Files on which the two ways could part: damaged deflate streams (which
// libdeflate refuses where zlib, stopping at the strip's last row, reads
// on, or which run on past their strip), and the directory entries and
// strips that libtiff reads otherwise unmapped.
named_files parting_files() {
  named_files files = deflate_files();
  const std::vector<uint8_t> five = five_strips(COMPRESSION_ADOBE_DEFLATE);
  const auto flip = [](uint8_t bit) { return [bit](uint8_t& b) { b ^= bit; }; };
  files.emplace_back("ChecksumOfOneStrip", with_strip_bytes(five, 2, -1, flip(1)));
  files.emplace_back("ChecksumOfEveryStrip", with_strip_bytes(five, -1, -2, flip(0x40)));
  files.emplace_back("StreamHeader", with_strip_bytes(five, 1, 0, flip(0x55)));
  files.emplace_back("StreamEnd", with_strip_bytes(five, 3, -5, flip(0x80)));
  files.emplace_back("StreamMiddle", with_strip_bytes(five, 0, 60, flip(0x10)));
  {
    // The second half of a strip zeroed: garbage that zlib may read on.
    std::vector<uint8_t> f = five;
    const size_t offset = get_value(f, TIFFTAG_STRIPOFFSETS, 1);
    const size_t bytes = get_value(f, TIFFTAG_STRIPBYTECOUNTS, 1);
    std::fill(f.begin() + ptrdiff_t(offset + bytes / 2), f.begin() + ptrdiff_t(offset + bytes), 0);
    files.emplace_back("StripHalfZeroed", f);
  }
  {
    // Streams that run on past their strips: written for more rows than
    // the picture then says it has, of flat runs, so that the last row ends
    // inside a long match (which libdeflate leaves unwritten).
    for (const uint32_t cut : {1u, 2u, 7u}) {
      tiff_spec s = spec_for(tiff_case{"RunsOn", grey, 8});
      s.samples = 1;
      s.rows_per_strip = 8;
      s.compression = COMPRESSION_ADOBE_DEFLATE;
      s.values.assign(size_t{s.width} * s.height, 7);
      for (size_t i = 0; i < s.values.size(); i += 97) s.values[i] = uint16_t(i % 251);
      std::vector<uint8_t> f = make_tiff(s);
      set_value(f, TIFFTAG_IMAGELENGTH, s.height - cut);
      files.emplace_back("RunsOnPastItsStrip" + std::to_string(cut), f);
    }
    std::vector<uint8_t> f = five;
    set_value(f, TIFFTAG_ROWSPERSTRIP, 100000);
    files.emplace_back("HugeRowsPerStrip", f);
    set_value(f, TIFFTAG_ROWSPERSTRIP, 1);
    files.emplace_back("TooFewStripsForTheirRows", f);
  }
  // Uncompressed strips and tiles of byte counts other than their pixels',
  // the next one's longer by as much, so that together they still hold the
  // picture.
  for (const uint32_t tile : {0u, 16u}) {
    tiff_spec s = spec_for(tiff_case{"Plain", rgb, 8});
    s.tile_width = s.tile_height = tile;
    const std::vector<uint8_t> f = make_tiff(s);
    const uint16_t counts = tile ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
    const std::string kind = tile ? "Tile" : "Strip";
    for (const auto& [name, change] :
         std::vector<std::pair<std::string, std::function<uint32_t(uint32_t)>>>{
             {"Short", [](uint32_t n) { return n - 3; }},
             {"Empty", [](uint32_t) { return 0u; }},
             {"Long", [](uint32_t n) { return n + 7; }},
             {"TwiceAndMore", [](uint32_t n) { return 2 * n + 1; }}}) {
      std::vector<uint8_t> g = f;
      const uint32_t n = get_value(g, counts, 1);
      set_value(g, counts, change(n), 1);
      if (change(n) < n) set_value(g, counts, get_value(g, counts, 2) + n - change(n), 2);
      files.emplace_back(kind + name, g);
    }
  }
  {
    // YCbCr uncompressed in tiles, through the RGBA interface.
    tiff_spec s;
    s.width = 36;
    s.height = 22;
    s.photometric = PHOTOMETRIC_YCBCR;
    s.subsampling[0] = 2;
    s.subsampling[1] = 1;
    s.tile_width = s.tile_height = 16;
    s.values.assign(size_t{s.width} * s.height * 3, 128);
    files.emplace_back("YcbcrTiles", make_tiff(s));
  }
  // Every entry of the directory changed: its count to none, one, many and
  // past the file, its value to past the file, its type to one unknown.
  const std::vector<uint8_t> lzw = five_strips(COMPRESSION_LZW);
  const size_t ifd = get32(lzw, 4);
  const size_t entries = lzw[ifd] | lzw[ifd + 1] << 8;
  for (size_t i = 0; i < entries; ++i) {
    const size_t at = ifd + 2 + 12 * i;
    const std::string tag = std::to_string(lzw[at] | lzw[at + 1] << 8);
    for (const uint32_t count : {0u, 1u, 1000u, 0x40000000u}) {
      std::vector<uint8_t> f = lzw;
      put32(f, at + 4, count);
      files.emplace_back("Tag" + tag + "Count" + std::to_string(count), f);
    }
    std::vector<uint8_t> f = lzw;
    put32(f, at + 8, uint32_t(f.size() - 2));
    files.emplace_back("Tag" + tag + "ValuePastTheEnd", f);
    f = lzw;
    f[at + 2] = 99;
    files.emplace_back("Tag" + tag + "UnknownType", f);
  }
  for (const auto& [name, count] :
       std::vector<std::pair<std::string, uint16_t>>{{"NoEntries", 0}, {"TooManyEntries", 5000}}) {
    std::vector<uint8_t> f = lzw;
    f[ifd] = uint8_t(count);
    f[ifd + 1] = uint8_t(count >> 8);
    files.emplace_back(name, f);
  }
  for (const uint32_t offset : {uint32_t(lzw.size()), uint32_t(lzw.size() - 1), 0xfffffff0u}) {
    std::vector<uint8_t> f = lzw;
    put32(f, 4, offset);
    files.emplace_back("DirectoryAt" + std::to_string(offset), f);
  }
  return files;
}

// On every layout and every refusal of the tables above, and on the files
// made to part the ways.
TEST(TiffWays, ReadAlike) {
  for (const tiff_case& c : layout_cases()) expect_read_alike(c.name, make_tiff(spec_for(c)));
  for (const refusal_case& c : refusal_cases()) expect_read_alike(c.name, c.make());
  for (const auto& [name, file] : parting_files()) expect_read_alike(name, file);
}

// A strip that the budget cannot hold whole is read a row at a time, as
// the plain way reads it, rather than refused: with all but a little more
// than libtiff's allowance held elsewhere, a picture of one 2 MiB strip.
TEST(TiffWays, AStripTooLargeForTheBudgetIsReadByRows) {
  tiff_spec s = spec_for(tiff_case{"Big", grey, 8});
  s.width = 1024;
  s.height = 2048;
  s.samples = 1;
  s.rows_per_strip = 0;
  s.compression = COMPRESSION_ADOBE_DEFLATE;
  s.values.assign(size_t{s.width} * s.height, 0);
  for (size_t i = 0; i < s.values.size(); i += 4099) s.values[i] = uint16_t(i % 256);
  const std::vector<uint8_t> file = make_tiff(s);
  const outcome want = plain(file, {.mapped = true, .by_rows = true});
  ASSERT_EQ(want.failure, "");
  const uint64_t left = budget_left(s.width, s.height, 0);
  const uint64_t spare = uint64_t{1} << 20;  // a few rows, and not the strip
  ASSERT_GT(left, uint64_t(tiff::max_library_allocation) + spare);
  const held_elsewhere held(left - uint64_t(tiff::max_library_allocation) - spare);
  EXPECT_EQ(usual(file), want);
}

// Read from a file as libtiff asks for it, a TIFF decodes as it does from
// memory, in every layout; through decode_file() too, which sends TIFF
// files there.
TEST(TiffFile, ReadsAsTheFileInMemory) {
  temp_dir dir;
  named_files files = parting_files();
  for (const tiff_case& c : layout_cases()) files.emplace_back(c.name, make_tiff(spec_for(c)));
  for (const refusal_case& c : refusal_cases()) files.emplace_back(c.name, c.make());
  for (const auto& [name, file] : files) {
    const std::string path = dir / (name + ".tif");
    write_bytes(path, file);
    const outcome want = usual(file);
    EXPECT_EQ(decoded_by([&](row_sink& out) {
                input_file in;
                if (error e = in.open(path)) return e;
                return decode_tiff_file(in, {}, out);
              }),
              want)
        << name;
    rgba_picture picture;
    const error e = decode_image(file, picture);
    EXPECT_EQ(e ? error_text(e) : "", want.failure) << name << " through decode_image()";
  }
}

// A file cut short after it was opened (whose size the reader trusts)
// fails with words that say so, wherever it was cut, whichever way its
// strips or tiles are read: whole, a row at a time, through the RGBA
// interface, or with the file read whole for libtiff to map.
TEST(TiffFile, ShrunkWhileReadFailsSayingSo) {
  temp_dir dir;
  named_files files;
  for (const int compression : {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_NONE, COMPRESSION_LZW}) {
    files.emplace_back("Strips" + std::to_string(compression),
                       directory_first(five_strips(uint16_t(compression))));
  }
  tiff_spec tiled = spec_for(tiff_case{"Tiled", rgb, 8, {}, false, 16});
  tiled.compression = COMPRESSION_ADOBE_DEFLATE;
  files.emplace_back("Tiles", directory_first(make_tiff(tiled)));
  tiff_spec ycbcr;
  ycbcr.width = 36;
  ycbcr.height = 22;
  ycbcr.photometric = PHOTOMETRIC_YCBCR;
  ycbcr.rows_per_strip = 4;
  ycbcr.values.assign(size_t{ycbcr.width} * ycbcr.height * 3, 100);
  files.emplace_back("Ycbcr", directory_first(make_tiff(ycbcr)));
  files.emplace_back("ReadWholeForAMap", cut_to(five_strips(COMPRESSION_NONE), 2000));
  for (const auto& [name, file] : files) {
    ASSERT_EQ(usual(file).failure.empty(), name != "ReadWholeForAMap") << name;
    const size_t data = name == "ReadWholeForAMap" ? 1000 : file.size() - 900;
    for (const size_t cut : {size_t{0}, size_t{6}, data, file.size() - 1}) {
      const std::string path = dir / (name + ".tif");
      write_bytes(path, file);
      input_file in;
      ASSERT_FALSE(in.open(path));
      std::filesystem::resize_file(path, cut);
      rgba_picture picture;
      picture_sink sink(picture);
      const error e = decode_tiff_file(in, {}, sink);
      EXPECT_EQ(error_text(e), "cannot read the file: the file shrank while it was read")
          << name << " cut to " << cut;
    }
  }
}

}  // namespace
}  // namespace iconmill::test
