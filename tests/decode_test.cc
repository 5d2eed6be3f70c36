// The four decoders, fed files made by each format's reference encoder:
// decoded pixels against values derived from the source data, then broken,
// cut and oversized files.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "image/decode/decode_image.h"
#include "image/limits.h"

namespace iconmill::test {
namespace {

// Decodes through decode_image and records a non-fatal failure carrying the error text, but still
// returns whatever picture was produced, so the caller's pixel comparison runs and reports too.
rgba_picture decode_ok(const std::vector<uint8_t>& file) {
  rgba_picture out;
  const error e = decode_image(file, out);
  EXPECT_FALSE(e) << error_text(e);
  return out;
}

// Only the error is kept; the picture is thrown away. A falsy error means the decode succeeded,
// which is how EXPECT_FALSE(decode_error(...)) checks for success.
error decode_error(const std::vector<uint8_t>& file) {
  rgba_picture out;
  return decode_image(file, out);
}

// Keeps the first `size` bytes. `size` must not exceed file.size(); expect_cuts_fail asserts this
// strictly before calling.
std::vector<uint8_t> cut(const std::vector<uint8_t>& file, size_t size) {
  return {file.begin(), file.begin() + static_cast<ptrdiff_t>(size)};
}

// Test names from each case's `name`.
struct by_name {
  template <typename T>
  std::string operator()(const testing::TestParamInfo<T>& p) const {
    // gtest accepts only letters, digits and underscores in parameter names, and each name must be
    // unique within one instantiation.
    return p.param.name;
  }
};

// Failure messages name the case rather than dumping its bytes.
template <typename T>
requires requires(const T& t) { std::string(t.name); }
// png_case has no `name` member, so this template does not apply to it; png_case gets its own
// PrintTo further down.
void PrintTo(const T& c, std::ostream* os) { *os << c.name; }

bool starts_with(const std::string& text, const std::string& prefix) {
  // When `text` is shorter than `prefix`, compare() sets the whole text against the prefix, gives
  // a nonzero result, and this returns false. An empty prefix always matches.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Compares every channel; RGB is skipped where `skip_rgb_below_alpha` exceeds
// the expected alpha (lossy codecs may change colours that barely show).
testing::AssertionResult same_pixels(const rgba_picture& got, const rgba_picture& want,
                                     int tolerance = 0, int skip_rgb_below_alpha = 0) {
  // Sizes are checked before any pixel, so the loop below can index both buffers with want's
  // dimensions.
  if (got.width != want.width || got.height != want.height) {
    return testing::AssertionFailure() << "got " << got.width << "x" << got.height << ", expected "
                                       << want.width << "x" << want.height;
  }
  // Only got's buffer length is checked against its dimensions; want's buffer is taken to match
  // its own dimensions.
  if (got.pixels.size() != size_t{got.width} * got.height * 4) {
    return testing::AssertionFailure() << "pixel buffer of " << got.pixels.size() << " bytes";
  }
  for (uint32_t y = 0; y < want.height; ++y) {
    for (uint32_t x = 0; x < want.width; ++x) {
      // Row-major RGBA offset. For example, width 7 and pixel (2, 1) give (1 * 7 + 2) * 4 = 36.
      const size_t i = (size_t{y} * want.width + x) * 4;
      for (int c = 0; c < 4; ++c) {
        // The skip depends on the expected alpha. Alpha itself (c == 3) is always compared. With
        // skip_rgb_below_alpha 32, a pixel whose expected alpha is 20 has only its alpha checked.
        if (c < 3 && want.pixels[i + 3] < skip_rgb_below_alpha) continue;
        const int g = got.pixels[i + c];
        const int w = want.pixels[i + c];
        if (std::abs(g - w) > tolerance) {
          return testing::AssertionFailure()
                 << "pixel (" << x << ", " << y << ") channel " << c << ": got " << g
                 << ", expected " << w << " (tolerance " << tolerance << ")";
        }
      }
    }
  }
  return testing::AssertionSuccess();
}

rgba_picture picture_of(uint32_t width, uint32_t height, std::vector<uint8_t> pixels) {
  return rgba_picture{width, height, pixel_buffer(pixels.begin(), pixels.end())};
}

// Requires damaged_image and a detail of "<format>: " followed by at least one more character. For
// "PNG" the prefix is 5 characters, so the detail needs at least 6.
void expect_damaged(const std::vector<uint8_t>& file, const std::string& format) {
  const error e = decode_error(file);
  EXPECT_EQ(e.code, error_code::damaged_image) << error_text(e);
  EXPECT_TRUE(starts_with(e.detail, format + ": ")) << e.detail;
  EXPECT_GT(e.detail.size(), format.size() + 2);
}

// Cuts `file` at each size and expects a clean damaged_image every time.
void expect_cuts_fail(const std::vector<uint8_t>& file, const std::vector<size_t>& sizes,
                      const std::string& format) {
  // ASSERT_LT ends only this helper on a bad size. SCOPED_TRACE labels any failure inside
  // expect_damaged with the cut that caused it.
  for (size_t size : sizes) {
    ASSERT_LT(size, file.size());
    SCOPED_TRACE("cut to " + std::to_string(size) + " of " + std::to_string(file.size()) +
                 " bytes");
    expect_damaged(cut(file, size), format);
  }
}

// ---- PNG -----------------------------------------------------------------

struct png_case {
  int colour_type;
  int bit_depth;
  bool interlace;
  uint32_t width;
  uint32_t height;
  // Asks for a tRNS chunk. all_png_cases sets it only for grey, RGB and palette images.
  bool trns;
};

// The full cross product: 60 grey cases (5 depths × 2 interlace modes × 3 sizes × 2 tRNS choices),
// 24 RGB, 48 palette, 12 grey-alpha and 12 RGBA, for 156 in all.
std::vector<png_case> all_png_cases() {
  const struct {
    int colour_type;
    std::vector<int> depths;
  } types[] = {{png_grey, {1, 2, 4, 8, 16}},
               {png_rgb, {8, 16}},
               {png_palette, {1, 2, 4, 8}},
               {png_grey_alpha, {8, 16}},
               {png_rgba, {8, 16}}};
  // With Adam7, a 1x1 picture leaves six of the seven passes empty.
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {7, 3}, {33, 17}};
  std::vector<png_case> cases;
  for (const auto& t : types) {
    // PNG allows tRNS only for these colour types, never alongside an alpha channel.
    const bool can_have_trns =
        t.colour_type == png_grey || t.colour_type == png_rgb || t.colour_type == png_palette;
    for (int depth : t.depths) {
      for (bool interlace : {false, true}) {
        for (auto [w, h] : sizes) {
          for (bool trns : {false, true}) {
            if (trns && !can_have_trns) continue;
            cases.push_back({t.colour_type, depth, interlace, w, h, trns});
          }
        }
      }
    }
  }
  return cases;
}

std::string png_case_name(const testing::TestParamInfo<png_case>& info) {
  const png_case& c = info.param;
  // Example: a 4-bit palette image, interlaced, 7x3, with tRNS is named "Palette4_Adam7_7x3_tRNS".
  const char* type = c.colour_type == png_grey         ? "Grey"
                     : c.colour_type == png_rgb        ? "Rgb"
                     : c.colour_type == png_palette    ? "Palette"
                     : c.colour_type == png_grey_alpha ? "GreyAlpha"
                                                       : "Rgba";
  return std::string(type) + std::to_string(c.bit_depth) + (c.interlace ? "_Adam7_" : "_") +
         std::to_string(c.width) + "x" + std::to_string(c.height) + (c.trns ? "_tRNS" : "");
}

// Uses the same text as the test name. The index 0 is unused by png_case_name.
void PrintTo(const png_case& c, std::ostream* os) {
  *os << png_case_name(testing::TestParamInfo<png_case>(c, 0));
}

// Sample i of a picture at `depth` bits. The 16-bit values include ones where
// rounding and truncation to 8 bits differ.
uint16_t png_sample(size_t i, int depth) {
  static constexpr uint16_t wide[] = {0x0000, 0xFFFF, 0x00FF, 0x64F0, 0x80FF, 0x7F80, 0x0080};
  // At depth 16, even sample indices cycle through the table; for example, i = 4 takes wide[2].
  // Odd indices fall through to the hash.
  if (depth == 16 && i % 2 == 0) return wide[(i / 2) % std::size(wide)];
  // A multiply and xor-shift spread i over all bits, then the mask keeps the low `depth` bits.
  // Depth 1 therefore yields only 0 or 1, and depth 16 yields the full 0..65535.
  uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
  h ^= h >> 15;
  return static_cast<uint16_t>(h & ((1u << depth) - 1));
}

png_spec spec_for(const png_case& c) {
  png_spec s;
  s.width = c.width;
  s.height = c.height;
  s.colour_type = c.colour_type;
  s.bit_depth = c.bit_depth;
  s.interlace = c.interlace;
  // Count of samples, not of pixels: width × height × the colour type's channel count.
  const size_t count = size_t{c.width} * c.height * png_channels(c.colour_type);
  if (c.colour_type == png_palette) {
    // An 8-bit palette shorter than 256 entries, so valid indices stop short
    // of the bit depth's range.
    const size_t entries = c.bit_depth == 8 ? 200 : size_t{1} << c.bit_depth;
    for (size_t k = 0; k < entries; ++k) {
      // The products wrap through the uint8_t casts, which gives entries varied colours with no
      // table.
      s.palette.push_back({static_cast<uint8_t>(k * 37), static_cast<uint8_t>(k * 91 + 5),
                           static_cast<uint8_t>(255 - k * 13)});
    }
    for (size_t i = 0; i < count; ++i)
      s.samples.push_back(static_cast<uint16_t>(png_sample(i, 8) % entries));
    if (c.trns) {
      // Shorter than the palette: the remaining entries stay opaque.
      for (size_t k = 0; k < entries / 2 + 1; ++k) {
        s.palette_alpha.push_back(static_cast<uint8_t>(k * 53));
      }
    }
  } else {
    for (size_t i = 0; i < count; ++i) s.samples.push_back(png_sample(i, c.bit_depth));
    if (c.trns) {
      // The first pixel's colour, so at least one pixel is transparent.
      const bool grey = c.colour_type == png_grey;
      // Grey keys compare only the first component, so the other two are zero. For RGB, the key is
      // the first pixel's three samples.
      s.trns_key = {s.samples[0], grey ? uint16_t{0} : s.samples[1],
                    grey ? uint16_t{0} : s.samples[2]};
    }
  }
  return s;
}

uint8_t to_8_bits(uint16_t v, int depth) {
  // Rounds to nearest. Example: 0x00FF is 255, and (255 * 255 + 32767) / 65535 = 97792 / 65535 =
  // 1, where truncation would give 0.
  if (depth == 16) return static_cast<uint8_t>((uint32_t{v} * 255 + 32767) / 65535);
  // Exact for depths 1, 2, 4 and 8, because 255 is divisible by 1, 3, 15 and 255. Example: depth
  // 2, v = 1 gives 255 / 3 = 85.
  return static_cast<uint8_t>(uint32_t{v} * 255 / ((1u << depth) - 1));
}

rgba_picture expected_rgba(const png_spec& s) {
  rgba_picture p{s.width, s.height, {}};
  const int n = png_channels(s.colour_type);
  for (size_t px = 0; px < size_t{s.width} * s.height; ++px) {
    // Samples are interleaved per pixel, so pixel px starts at px × n.
    const uint16_t* v = &s.samples[px * n];
    // Opaque black by default. Each colour type then overwrites only the channels it carries.
    uint8_t rgba[4] = {0, 0, 0, 255};
    switch (s.colour_type) {
      case png_grey:
      case png_grey_alpha:
        rgba[0] = rgba[1] = rgba[2] = to_8_bits(v[0], s.bit_depth);
        if (n == 2) rgba[3] = to_8_bits(v[1], s.bit_depth);
        // Only grey cases ever get a key, since spec_for never sets one for grey-alpha. A match
        // makes the pixel fully transparent.
        if (s.trns_key && v[0] == (*s.trns_key)[0]) rgba[3] = 0;
        break;
      case png_rgb:
      case png_rgba:
        for (int c = 0; c < 3; ++c) rgba[c] = to_8_bits(v[c], s.bit_depth);
        if (n == 4) rgba[3] = to_8_bits(v[3], s.bit_depth);
        // All three samples must equal the key exactly, compared at full bit depth before scaling.
        if (s.trns_key && v[0] == (*s.trns_key)[0] && v[1] == (*s.trns_key)[1] &&
            v[2] == (*s.trns_key)[2]) {
          rgba[3] = 0;
        }
        break;
      case png_palette:
        // spec_for keeps every index below the palette size, so this lookup stays in range.
        rgba[0] = s.palette[v[0]].r;
        rgba[1] = s.palette[v[0]].g;
        rgba[2] = s.palette[v[0]].b;
        // Indices past the end of the tRNS alpha list keep the default alpha of 255.
        if (v[0] < s.palette_alpha.size()) rgba[3] = s.palette_alpha[v[0]];
        break;
    }
    p.pixels.insert(p.pixels.end(), rgba, rgba + 4);
  }
  return p;
}

class PngVariant : public testing::TestWithParam<png_case> {};

TEST_P(PngVariant, DecodesToExactRgba8) {
  const png_spec recipe = spec_for(GetParam());
  // The decoder output must match exactly, with zero tolerance, for every colour type, depth,
  // interlace mode and size.
  EXPECT_TRUE(same_pixels(decode_ok(make_png(recipe)), expected_rgba(recipe)));
}

INSTANTIATE_TEST_SUITE_P(AllColourTypesAndDepths, PngVariant, testing::ValuesIn(all_png_cases()),
                         png_case_name);

struct png_scaling_case {
  const char* name;
  int colour_type;
  int bit_depth;
  std::vector<uint16_t> samples;
  std::vector<uint8_t> want;  // RGBA of each pixel
};

class PngSampleScaling : public testing::TestWithParam<png_scaling_case> {};

TEST_P(PngSampleScaling, MapsToTheNearestEightBitValue) {
  const png_scaling_case& c = GetParam();
  png_spec s;
  s.colour_type = c.colour_type;
  s.bit_depth = c.bit_depth;
  // One pixel per four expected bytes. The expected picture is always a single row.
  s.width = static_cast<uint32_t>(c.want.size() / 4);
  s.samples = c.samples;
  // Worked rounding for the 16-bit cases: 0x64F0 = 25840 gives (25840 * 255 + 32767) / 65535 = 101
  // = 0x65, and 0x80FF gives 128 = 0x80. For grey-alpha, 0x1000 gives 16 = 0x10.
  EXPECT_TRUE(same_pixels(decode_ok(make_png(s)), picture_of(s.width, 1, c.want)));
}

INSTANTIATE_TEST_SUITE_P(
    Examples, PngSampleScaling,
    testing::Values(
        png_scaling_case{"Grey1", png_grey, 1, {0, 1}, {0, 0, 0, 255, 255, 255, 255, 255}},
        png_scaling_case{"Grey2", png_grey, 2, {1, 2}, {85, 85, 85, 255, 170, 170, 170, 255}},
        png_scaling_case{"Grey4", png_grey, 4, {1, 15}, {17, 17, 17, 255, 255, 255, 255, 255}},
        // Truncation would give 0x00 and 0x64; 0x80FF lies just below 128.5.
        png_scaling_case{
            "Grey16Rounds",
            png_grey,
            16,
            {0x00FF, 0x64F0, 0x80FF, 0xFFFF},
            {1, 1, 1, 255, 0x65, 0x65, 0x65, 255, 0x80, 0x80, 0x80, 255, 255, 255, 255, 255}},
        png_scaling_case{"GreyAlpha16RoundsAlpha",
                         png_grey_alpha,
                         16,
                         {0x1000, 0x00FF, 0xFFFF, 0x64F0},
                         {0x10, 0x10, 0x10, 1, 255, 255, 255, 0x65}}),
    by_name());

TEST(PngDecode, IgnoresGamma) {
  png_spec s = spec_for({png_rgb, 8, false, 7, 3, false});
  // expected_rgba ignores s.gamma, so exact equality shows that the gAMA value leaves the pixels
  // untouched.
  s.gamma = 0.25;
  EXPECT_TRUE(same_pixels(decode_ok(make_png(s)), expected_rgba(s)));
}

// One file shared by the cut tests and the checksum tests, so their byte offsets refer to the same
// layout.
std::vector<uint8_t> rgba_png() { return make_png(make_pattern(33, 17, true)); }

TEST(PngDecode, CutFilesFail) {
  const std::vector<uint8_t> file = rgba_png();
  const size_t n = file.size();
  // Inside IHDR, after IHDR, inside IDAT, without the IDAT checksum, without
  // IEND, inside IEND's type and inside its checksum.
  expect_cuts_fail(file, {20, 33, 45, n / 2, n - 16, n - 12, n - 6, n - 1}, "PNG");
}

TEST(PngDecode, BadChecksumsFail) {
  const std::vector<uint8_t> file = rgba_png();
  // IHDR's data, IDAT's data, the last IDAT's checksum, IEND's checksum.
  for (size_t offset : {size_t{20}, size_t{45}, file.size() - 13, file.size() - 2}) {
    SCOPED_TRACE("byte " + std::to_string(offset) + " flipped");
    std::vector<uint8_t> broken = file;
    // Flips a single bit, so the chunk stays well formed and only its CRC disagrees.
    broken[offset] ^= 0x20;
    expect_damaged(broken, "PNG");
  }
}

// A PNG with a valid IHDR of any size and a token IDAT: a few hundred bytes
// that claim any number of pixels.
std::vector<uint8_t> png_claiming(uint32_t width, uint32_t height) {
  // The fixed 8-byte PNG signature.
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {width, height}) {
    // Width and then height, each written big-endian as IHDR requires.
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<uint8_t>(v >> shift));
  }
  // Bit depth 8, RGBA colour type, then the compression, filter and interlace methods, all 0.
  ihdr.insert(ihdr.end(), {8, png_rgba, 0, 0, 0});
  append_png_chunk(file, "IHDR", ihdr);
  // However many pixels are claimed, IDAT inflates to just these 200 zero bytes.
  std::vector<uint8_t> row(200, 0);
  // compressBound gives compress() a buffer that is always large enough. The resize trims it to
  // the bytes actually written.
  uLongf size = compressBound(static_cast<uLong>(row.size()));
  std::vector<uint8_t> idat(size);
  EXPECT_EQ(compress(idat.data(), &size, row.data(), static_cast<uLong>(row.size())), Z_OK);
  idat.resize(size);
  append_png_chunk(file, "IDAT", idat);
  append_png_chunk(file, "IEND", {});
  return file;
}

struct size_case {
  const char* name;
  uint32_t width;
  uint32_t height;
  error_code want;
};

class PngClaimedSize : public testing::TestWithParam<size_case> {};

TEST_P(PngClaimedSize, IsRefusedBeforeDecoding) {
  const size_case& c = GetParam();
  const std::vector<uint8_t> file = png_claiming(c.width, c.height);
  // Keeping the file under 500 bytes shows that the refusal rests on the header's claim alone.
  ASSERT_LT(file.size(), 500u);
  const error e = decode_error(file);
  EXPECT_EQ(e.code, c.want) << error_text(e);
  EXPECT_FALSE(e.detail.empty());
}

// WiderThanTheBudget claims 5×10^7 pixels, far fewer than the 9×10^8 of MoreThanTheFileHolds, yet
// it is refused by size. The budget therefore covers per-row cost as well as total pixels.
INSTANTIATE_TEST_SUITE_P(
    Examples, PngClaimedSize,
    testing::Values(size_case{"HugeBothWays", 100000, 100000, error_code::picture_too_large},
                    size_case{"OverTheWorkBound", 40000, 30000, error_code::picture_too_large},
                    // Within the bound on work, but beyond what the file holds.
                    size_case{"MoreThanTheFileHolds", 30000, 30000, error_code::damaged_image},
                    // The scaler's rows alone exceed the budget.
                    size_case{"WiderThanTheBudget", 50000000, 1, error_code::picture_too_large},
                    size_case{"ZeroWidth", 0, 16, error_code::empty_picture},
                    size_case{"ZeroHeight", 16, 0, error_code::empty_picture}),
    by_name());

TEST(PngDecode, PaletteIndexOutOfRangeFails) {
  png_spec s;
  s.width = 4;
  s.colour_type = png_palette;
  s.bit_depth = 2;
  s.palette = {{10, 20, 30}, {40, 50, 60}};
  // Index 3 fits in 2 bits but lies past the two-entry palette.
  s.samples = {0, 1, 3, 0};
  expect_damaged(make_png(s), "PNG");
}

// ---- JPEG ----------------------------------------------------------------

enum class jpeg_kind { rgb, rgb_progressive, grey, cmyk, ycck };

struct jpeg_case {
  const char* name;
  jpeg_kind kind;
  uint32_t width;
  uint32_t height;
};

std::vector<uint8_t> make_jpeg_of(const rgba_picture& source, jpeg_kind kind) {
  // Every kind is encoded at the same quality, so the tolerance in IsCloseToTheSourceAndOpaque
  // applies to all of them.
  constexpr int quality = 95;
  switch (kind) {
    case jpeg_kind::rgb:
      return make_jpeg(source, quality, false);
    case jpeg_kind::rgb_progressive:
      return make_jpeg(source, quality, false, true);
    case jpeg_kind::grey:
      return make_jpeg(source, quality, true);
    case jpeg_kind::cmyk:
      return make_jpeg_cmyk(source, quality, false);
    case jpeg_kind::ycck:
      return make_jpeg_cmyk(source, quality, true);
  }
  // Reached only for a value outside the enum.
  return {};
}

class JpegVariant : public testing::TestWithParam<jpeg_case> {};

TEST_P(JpegVariant, IsCloseToTheSourceAndOpaque) {
  const jpeg_case& c = GetParam();
  const rgba_picture source = make_pattern(c.width, c.height, false);
  const rgba_picture got = decode_ok(make_jpeg_of(source, c.kind));
  rgba_picture want = source;
  if (c.kind == jpeg_kind::grey) {
    for (size_t i = 0; i < want.pixels.size(); i += 4) {
      // A grey JPEG is compared against grey_of applied to the source colours, rather than against
      // the colours themselves.
      const uint8_t g = grey_of(want.pixels[i], want.pixels[i + 1], want.pixels[i + 2]);
      want.pixels[i] = want.pixels[i + 1] = want.pixels[i + 2] = g;
    }
  }
  // Quality 95 on ramps of about 4 levels a pixel; colour subsampling costs a
  // few levels.
  EXPECT_TRUE(same_pixels(got, want, 8));
  // ASSERT stops at the first bad pixel instead of reporting thousands. Grey output must have
  // exactly equal channels, beyond the tolerance above.
  for (size_t i = 0; i < got.pixels.size(); i += 4) {
    ASSERT_EQ(got.pixels[i + 3], 255) << "pixel " << i / 4;
    if (c.kind == jpeg_kind::grey) {
      ASSERT_EQ(got.pixels[i], got.pixels[i + 1]) << "pixel " << i / 4;
      ASSERT_EQ(got.pixels[i], got.pixels[i + 2]) << "pixel " << i / 4;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, JpegVariant,
                         testing::Values(jpeg_case{"Rgb", jpeg_kind::rgb, 64, 48},
                                         jpeg_case{"RgbOddSize", jpeg_kind::rgb, 65, 49},
                                         jpeg_case{"RgbOnePixel", jpeg_kind::rgb, 1, 1},
                                         jpeg_case{"Progressive", jpeg_kind::rgb_progressive, 65,
                                                   49},
                                         jpeg_case{"Grey", jpeg_kind::grey, 65, 49},
                                         jpeg_case{"AdobeCmyk", jpeg_kind::cmyk, 65, 49},
                                         jpeg_case{"AdobeYcck", jpeg_kind::ycck, 65, 49}),
                         by_name());

struct jpeg_scaling_case {
  const char* name;
  uint32_t width, height;
  // Worked example: HalfTall's 1024 halves to 512, which still keeps 512, while a quarter would
  // give 256. Full's 1022 halved would be 511, so it stays unscaled. Eighth gives 4200 / 8 = 525.
  uint32_t want_width, want_height;  // after the strongest DCT scaling that keeps 512 px
};

class JpegScaling : public testing::TestWithParam<jpeg_scaling_case> {};

// Averages each colour channel over all pixels and ignores alpha.
std::array<double, 3> mean_rgb(const rgba_picture& p) {
  std::array<double, 3> sum{};
  for (size_t i = 0; i < p.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) sum[c] += p.pixels[i + c];
  }
  for (double& v : sum) v /= double(p.pixels.size() / 4);
  return sum;
}

TEST_P(JpegScaling, LargePicturesDecodeSmallerButNeverBelowTwiceTheLargestIcon) {
  const jpeg_scaling_case& c = GetParam();
  const rgba_picture source = make_pattern(c.width, c.height, false);
  const rgba_picture got = decode_ok(make_jpeg(source, 90, false));
  EXPECT_EQ(got.width, c.want_width);
  EXPECT_EQ(got.height, c.want_height);
  const auto want = mean_rgb(source), have = mean_rgb(got);
  // Scaled output cannot be compared pixel by pixel, so the channel means must agree within 3
  // levels instead.
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(have[ch], want[ch], 3.0) << "channel " << ch;
}

INSTANTIATE_TEST_SUITE_P(Sizes, JpegScaling,
                         testing::Values(jpeg_scaling_case{"Eighth", 4200, 600, 525, 75},
                                         jpeg_scaling_case{"Quarter", 2100, 1000, 525, 250},
                                         jpeg_scaling_case{"Half", 1100, 300, 550, 150},
                                         jpeg_scaling_case{"HalfTall", 300, 1024, 150, 512},
                                         jpeg_scaling_case{"Full", 1022, 700, 1022, 700}),
                         by_name());

TEST(JpegDecode, CutFilesFail) {
  // Runs the same cuts on both baseline and progressive files, since they lay out their scan data
  // differently.
  for (jpeg_kind kind : {jpeg_kind::rgb, jpeg_kind::rgb_progressive}) {
    const std::vector<uint8_t> file = make_jpeg_of(make_pattern(64, 48, false), kind);
    const size_t n = file.size();
    // Inside the header, inside the scan data, and without the end marker.
    expect_cuts_fail(file, {20, n / 3, n / 2, n - 40, n - 2}, "JPEG");
  }
}

// libjpeg's words, and how far the decoding got.
TEST(JpegDecode, CutInsideTheScanReportsLibjpegsWordsAndTheRowsDone) {
  const std::vector<uint8_t> file = make_jpeg(make_pattern(64, 48, false), 90, false);
  size_t scan = 0;
  while (scan + 1 < file.size() && !(file[scan] == 0xFF && file[scan + 1] == 0xDA)) ++scan;
  ASSERT_LT(scan + 1, file.size());
  // Cuts halfway between SOS and the end of the file, well inside the entropy-coded data.
  const error in_scan = decode_error(cut(file, scan + (file.size() - scan) / 2));
  EXPECT_EQ(in_scan.code, error_code::damaged_image);
  EXPECT_TRUE(in_scan.detail.starts_with("JPEG: Premature end of JPEG file (after "))
      << in_scan.detail;
  EXPECT_TRUE(in_scan.detail.ends_with(" of 48 rows)")) << in_scan.detail;
  // A cut exactly at SOS leaves a complete header with no scan, which must be reported as the
  // header case.
  const error in_header = decode_error(cut(file, scan));
  EXPECT_EQ(in_header.detail, "JPEG: Premature end of JPEG file (in the header)");
}

// The file with its last scan (SOS header and entropy-coded data) repeated
// until there are `extra` more. libjpeg warns about the bogus progression and
// decodes every copy.
std::vector<uint8_t> repeat_last_scan(const std::vector<uint8_t>& file, int extra) {
  size_t start = 0;
  // The loop keeps overwriting `start`, so it ends at the last SOS.
  for (size_t i = 0; i + 1 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xDA) start = i;
  }
  // Assumes the file ends in the two-byte EOI marker.
  const size_t end = file.size() - 2;  // the EOI marker
  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<ptrdiff_t>(end));
  for (int k = 0; k < extra; ++k) {
    // Each copy repeats the SOS header together with its entropy data, up to but not including
    // EOI.
    out.insert(out.end(), file.begin() + static_cast<ptrdiff_t>(start),
               file.begin() + static_cast<ptrdiff_t>(end));
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

TEST(JpegDecode, EndlessProgressiveScansAreRefused) {
  const std::vector<uint8_t> file = make_jpeg(make_pattern(16, 16, false), 90, false, true);
  // Twenty extra scans still decode, while 600 are refused, so the scan limit lies between the two
  // counts.
  EXPECT_FALSE(decode_error(repeat_last_scan(file, 20)));
  const error e = decode_error(repeat_last_scan(file, 600));
  EXPECT_EQ(e.code, error_code::damaged_image) << error_text(e);
  EXPECT_TRUE(starts_with(e.detail, "JPEG: ")) << e.detail;
}

// ---- GIF -----------------------------------------------------------------

std::vector<gif_rgb_entry> gif_palette(size_t entries, uint8_t seed) {
  std::vector<gif_rgb_entry> p;
  for (size_t k = 0; k < entries; ++k) {
    // Components wrap through the casts. Different seeds give the local palette red values that
    // differ from the global one.
    p.push_back({static_cast<uint8_t>(seed + k * 61), static_cast<uint8_t>(k * 29 + 7),
                 static_cast<uint8_t>(200 - k * 17)});
  }
  return p;
}

gif_frame gif_frame_of(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                       size_t colours) {
  gif_frame f;
  f.left = left;
  f.top = top;
  f.width = width;
  f.height = height;
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    // Example: width 5 and i = 6 give (42 + 1) % 4 = 3. The i / width term shifts each row, so
    // rows differ.
    f.indices.push_back(static_cast<uint8_t>((i * 7 + i / width) % colours));
  }
  return f;
}

// What the first frame should look like: drawn at its offset on a transparent
// canvas of the screen size (or the frame's extent when the screen is 0x0),
// clipped to the canvas, with the transparent index left clear.
rgba_picture first_frame_reference(const gif_spec& s) {
  const gif_frame& f = s.frames.front();
  // Example: ZeroScreenUsesFrameExtent's 3x2 frame at (1, 2) gives a 4x4 canvas.
  const uint32_t w = s.screen_width ? s.screen_width : uint32_t{f.left} + f.width;
  const uint32_t h = s.screen_height ? s.screen_height : uint32_t{f.top} + f.height;
  // All bytes start at zero, so uncovered pixels are transparent black.
  rgba_picture p{w, h, pixel_buffer(size_t{w} * h * 4, 0)};
  // The local palette wins whenever the frame has one.
  const auto& palette = f.local_palette.empty() ? s.global_palette : f.local_palette;
  for (uint32_t y = 0; y < f.height; ++y) {
    for (uint32_t x = 0; x < f.width; ++x) {
      const uint32_t cx = f.left + x;
      const uint32_t cy = f.top + y;
      const int index = f.indices[size_t{y} * f.width + x];
      // Frame pixels past the canvas edge are dropped, not wrapped.
      if (cx >= w || cy >= h || index == f.transparent_index) continue;
      uint8_t* px = &p.pixels[(size_t{cy} * w + cx) * 4];
      px[0] = palette[index].r;
      px[1] = palette[index].g;
      px[2] = palette[index].b;
      px[3] = 255;
    }
  }
  return p;
}

struct gif_case {
  const char* name;
  gif_spec recipe;
};

gif_spec one_frame_gif(uint16_t screen_w, uint16_t screen_h, gif_frame frame) {
  gif_spec s;
  s.screen_width = screen_w;
  s.screen_height = screen_h;
  // The four-entry global palette, seed 0, matches the `colours` value of 4 used by most cases.
  s.global_palette = gif_palette(4, 0);
  s.frames.push_back(std::move(frame));
  return s;
}

std::vector<gif_case> gif_cases() {
  std::vector<gif_case> cases;
  cases.push_back({"Plain", one_frame_gif(5, 4, gif_frame_of(0, 0, 5, 4, 4))});

  gif_frame transparent = gif_frame_of(0, 0, 5, 4, 4);
  transparent.transparent_index = 2;
  cases.push_back({"TransparentIndex", one_frame_gif(5, 4, transparent)});

  // Heights that leave passes short or empty.
  const std::pair<uint16_t, const char*> interlaced_heights[] = {{1, "Interlaced1Row"},
                                                                 {3, "Interlaced3Rows"},
                                                                 {11, "Interlaced11Rows"},
                                                                 {19, "Interlaced19Rows"}};
  // GIF interlacing sends rows 0, 8, 16… first, then 4, 12…, then 2, 6…, then the odd rows. A
  // 3-row frame gets row 0, nothing in the second pass, row 2, then row 1.
  for (auto [height, name] : interlaced_heights) {
    gif_frame interlaced = gif_frame_of(0, 0, 3, height, 4);
    interlaced.interlace = true;
    interlaced.transparent_index = 1;
    cases.push_back({name, one_frame_gif(3, height, interlaced)});
  }

  cases.push_back({"OffsetOnLargerScreen", one_frame_gif(10, 8, gif_frame_of(3, 2, 4, 3, 4))});
  // The frame covers columns 3..7 and rows 2..5 on a 6x5 screen, so columns 6..7 and row 5 are
  // clipped.
  cases.push_back({"ClippedAtScreenEdge", one_frame_gif(6, 5, gif_frame_of(3, 2, 5, 4, 4))});
  gif_frame clipped_interlaced = gif_frame_of(1, 3, 4, 9, 4);
  clipped_interlaced.interlace = true;
  // Frame rows 0..3 land on screen rows 3..6. The remaining five fall off the 7-row screen while
  // still being decoded through the interlace passes.
  cases.push_back({"InterlacedClippedAtBottom", one_frame_gif(6, 7, clipped_interlaced)});
  cases.push_back({"ZeroScreenUsesFrameExtent", one_frame_gif(0, 0, gif_frame_of(1, 2, 3, 2, 4))});

  gif_frame local = gif_frame_of(0, 0, 4, 4, 8);
  local.local_palette = gif_palette(8, 100);
  // With 8 colours, indices 4..7 exist only in the local palette, since the global one has 4
  // entries.
  cases.push_back({"LocalPaletteWins", one_frame_gif(4, 4, local)});

  gif_spec two = one_frame_gif(6, 6, gif_frame_of(1, 1, 3, 3, 4));
  two.frames.push_back(gif_frame_of(0, 0, 6, 6, 4));  // covers everything; must not show
  cases.push_back({"OnlyTheFirstFrame", two});
  return cases;
}

class GifVariant : public testing::TestWithParam<gif_case> {};

TEST_P(GifVariant, ShowsTheFirstFrameOnATransparentCanvas) {
  const gif_spec& s = GetParam().recipe;
  EXPECT_TRUE(same_pixels(decode_ok(make_gif(s)), first_frame_reference(s)));
}

INSTANTIATE_TEST_SUITE_P(Examples, GifVariant, testing::ValuesIn(gif_cases()), by_name());

// Rewrites a GIF's global colour table to its first `entries` colours (a
// power of two, or 0 for none), leaving the image data alone. giflib would
// not write such files: it refuses images without a palette and masks indices
// to the palette's size.
std::vector<uint8_t> shrink_global_palette(std::vector<uint8_t> file, int entries) {
  // Header (6), screen width and height (4), packed flags, background, aspect.
  const uint8_t flags = file[10];
  // 0x80 is the global colour table flag. The low three bits N mean 2 << N entries, so N = 1 gives
  // 4.
  EXPECT_TRUE(flags & 0x80) << "no global colour table to shrink";
  const int old_entries = 2 << (flags & 0x07);
  int bits = 0;
  while (entries > (2 << bits)) ++bits;
  // 0x70 keeps only the colour resolution bits and clears the table flag, sort flag and size. 0xF8
  // keeps everything except the size.
  file[10] = entries == 0 ? static_cast<uint8_t>(flags & 0x70)
                          : static_cast<uint8_t>((flags & 0xF8) | bits);
  const auto table = file.begin() + 13;
  // The table starts right after the 13-byte header and screen descriptor, at 3 bytes per entry.
  file.erase(table + entries * 3, table + old_entries * 3);
  return file;
}

TEST(GifDecode, ColourIndexBeyondThePaletteFails) {
  gif_spec s = one_frame_gif(4, 1, gif_frame_of(0, 0, 4, 1, 4));
  // Index 3 is valid for the 4-colour palette the encoder writes, but not for the 2-entry table
  // left after shrinking.
  s.frames[0].indices = {0, 1, 3, 0};
  const std::vector<uint8_t> file = shrink_global_palette(make_gif(s), 2);
  expect_damaged(file, "GIF");
  EXPECT_EQ(decode_error(file).detail, "GIF: colour index out of range");
}

TEST(GifDecode, NoPaletteAtAllFails) {
  const gif_spec s = one_frame_gif(4, 1, gif_frame_of(0, 0, 4, 1, 2));
  // No global table and no local one leaves every index without a colour.
  expect_damaged(shrink_global_palette(make_gif(s), 0), "GIF");
}

TEST(GifDecode, NoImageFails) {
  gif_spec s;
  s.screen_width = 4;
  s.screen_height = 4;
  s.global_palette = gif_palette(2, 0);
  const error e = decode_error(make_gif(s));
  EXPECT_EQ(e.code, error_code::damaged_image);
  EXPECT_EQ(e.detail, "GIF: no image in the file");
}

TEST(GifDecode, CutFilesFail) {
  const gif_spec s = one_frame_gif(40, 30, gif_frame_of(0, 0, 40, 30, 4));
  const std::vector<uint8_t> file = make_gif(s);
  const size_t n = file.size();
  // Inside the screen descriptor, the colour table and the image data.
  expect_cuts_fail(file, {8, 16, 30, n / 2, n - 10}, "GIF");
}

TEST(GifDecode, HugeScreenIsRefused) {
  // The screen size alone triggers the refusal, even though the only frame is 1x1.
  const error e = decode_error(make_gif(one_frame_gif(40000, 40000, gif_frame_of(0, 0, 1, 1, 2))));
  EXPECT_EQ(e.code, error_code::picture_too_large) << error_text(e);
}

// ---- WebP ----------------------------------------------------------------

struct webp_case {
  const char* name;
  uint32_t width;
  uint32_t height;
};

class WebpLossless : public testing::TestWithParam<webp_case> {};

TEST_P(WebpLossless, IsExactIncludingAlpha) {
  const rgba_picture source = make_pattern(GetParam().width, GetParam().height, true);
  // Lossless output must match every channel, including alpha, with zero tolerance.
  EXPECT_TRUE(same_pixels(decode_ok(make_webp(source, true)), source));
}

class WebpLossy : public testing::TestWithParam<webp_case> {};

// Quality 90 on ramps of about 4 levels a pixel.
constexpr int lossy_webp_tolerance = 14;

TEST_P(WebpLossy, OpaqueIsCloseAndOpaque) {
  const rgba_picture source = make_pattern(GetParam().width, GetParam().height, false);
  EXPECT_TRUE(same_pixels(decode_ok(make_webp(source, false)), source, lossy_webp_tolerance));
}

TEST_P(WebpLossy, AlphaIsKeptAndColoursAreClose) {
  const rgba_picture source = make_pattern(GetParam().width, GetParam().height, true);
  const rgba_picture got = decode_ok(make_webp(source, false));
  // Colours under nearly transparent pixels are free to drift.
  EXPECT_TRUE(same_pixels(got, source, lossy_webp_tolerance, 32));
  rgba_picture alpha_only = got;
  for (size_t i = 0; i < alpha_only.pixels.size(); i += 4) {
    // Copying the source RGB into the decoded picture leaves only alpha differences. Alpha must
    // then be within 1 level, much tighter than the colour tolerance.
    std::copy_n(&source.pixels[i], 3, &alpha_only.pixels[i]);
  }
  EXPECT_TRUE(same_pixels(alpha_only, source, 1));
}

const webp_case lossless_sizes[] = {{"OnePixel", 1, 1}, {"Small", 7, 3}, {"Odd", 33, 17}};
const webp_case lossy_sizes[] = {{"OnePixel", 1, 1}, {"Even", 64, 48}, {"Odd", 65, 49}};
INSTANTIATE_TEST_SUITE_P(Sizes, WebpLossless, testing::ValuesIn(lossless_sizes), by_name());
INSTANTIATE_TEST_SUITE_P(Sizes, WebpLossy, testing::ValuesIn(lossy_sizes), by_name());

TEST(WebpDecode, AnimationShowsTheFirstFrameOnATransparentCanvas) {
  const rgba_picture first = make_pattern(6, 4, true);
  // Every byte is 200, including alpha, so this second frame would visibly cover the whole canvas
  // if it were drawn.
  rgba_picture cover{12, 10, pixel_buffer(12 * 10 * 4, 200)};
  const std::vector<uint8_t> file =
      make_animated_webp(12, 10, {webp_frame{first, 2, 4}, webp_frame{cover, 0, 0}});

  rgba_picture want{12, 10, pixel_buffer(12 * 10 * 4, 0)};
  for (uint32_t y = 0; y < first.height; ++y) {
    std::copy_n(&first.pixels[size_t{y} * first.width * 4], first.width * 4,
                &want.pixels[((y + 4) * size_t{want.width} + 2) * 4]);
  }
  EXPECT_TRUE(same_pixels(decode_ok(file), want));
}

TEST(WebpDecode, CutFilesFail) {
  const rgba_picture source = make_pattern(33, 17, true);
  const std::vector<uint8_t> files[] = {
      make_webp(source, true), make_webp(source, false),
      make_animated_webp(40, 20, {webp_frame{source, 2, 2}, webp_frame{source, 4, 0}})};
  for (const std::vector<uint8_t>& file : files) {
    const size_t n = file.size();
    // A cut at 12 keeps only the RIFF header ("RIFF", size, "WEBP"). A cut at 20 adds the first
    // chunk's 8-byte header with none of its data.
    expect_cuts_fail(file, {12, 20, 34, n / 2, n - 1}, "WebP");
  }
}

TEST(WebpDecode, LyingRiffSizeFails) {
  const std::vector<uint8_t> file = make_webp(make_pattern(33, 17, true), true);
  // The RIFF size field counts every byte after the first 8.
  const uint32_t real = static_cast<uint32_t>(file.size() - 8);
  for (uint32_t claimed : {real + 1000, real + 2, real / 2, uint32_t{4}}) {
    SCOPED_TRACE("RIFF size " + std::to_string(claimed) + " for " + std::to_string(real));
    std::vector<uint8_t> broken = file;
    // Writes the claimed size little-endian at offset 4. A claim of 4 covers only the "WEBP" tag.
    for (int i = 0; i < 4; ++i) broken[4 + i] = static_cast<uint8_t>(claimed >> (8 * i));
    expect_damaged(broken, "WebP");
  }
}

}  // namespace
}  // namespace iconmill::test
