// The DIB reader shared by icon entries and BMP files, fed bitmaps written
// here field by field: every header size, depth, mask layout and orientation,
// RLE with its escapes, then cut, lying and hostile files; then BMP files read
// a band of rows at a time, and from a file that shrinks under the reader,
// against the same files read whole. Pillow's reading of the same kinds of
// file is compared in bmp_readers.py.

#include "image/dib/decode_bmp.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "decode_outcome.h"
#include "fixtures.h"
#include "image/decode/decode_image.h"
#include "image/dib/dib.h"
#include "image/sys/file_io.h"
#include "temp_dir.h"

namespace iconmill::test {
namespace {

// ---- Changing written files ------------------------------------------------

void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = uint8_t(v);
  out[at + 1] = uint8_t(v >> 8);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  put16(out, at, v & 0xffff);
  put16(out, at + 2, v >> 16);
}

// An icon entry: the DIB with twice the height, then the AND mask (`mask`:
// 1 = transparent, top-down; empty writes no mask).
std::vector<uint8_t> icon_entry(const bmp_spec& r, const std::vector<uint32_t>& mask) {
  std::vector<uint8_t> out = make_dib(r, r.height * 2);
  if (!mask.empty()) {
    const std::vector<uint8_t> bits =
        pack_dib_rows(uint32_t(r.width), uint32_t(r.height), 1, mask, false);
    out.insert(out.end(), bits.begin(), bits.end());
  }
  return out;
}

using rgba = std::array<uint8_t, 4>;

rgba opaque(uint32_t rgb) { return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255}; }

testing::AssertionResult has_pixels(const rgba_picture& got, uint32_t width, uint32_t height,
                                    const std::vector<rgba>& want) {
  if (got.width != width || got.height != height) {
    return testing::AssertionFailure()
           << "got " << got.width << "x" << got.height << ", expected " << width << "x" << height;
  }
  for (size_t i = 0; i < want.size(); ++i) {
    const uint8_t* p = got.pixels.data() + i * 4;
    const rgba g{p[0], p[1], p[2], p[3]};
    if (g != want[i]) {
      return testing::AssertionFailure()
             << "pixel (" << i % width << ", " << i / width << "): got " << int(g[0]) << " "
             << int(g[1]) << " " << int(g[2]) << " " << int(g[3]) << ", expected "
             << int(want[i][0]) << " " << int(want[i][1]) << " " << int(want[i][2]) << " "
             << int(want[i][3]);
    }
  }
  return testing::AssertionSuccess();
}

struct by_name {
  template <typename T>
  std::string operator()(const testing::TestParamInfo<T>& p) const {
    return p.param.name;
  }
};

template <typename T>
requires requires(const T& t) { std::string(t.name); }
void PrintTo(const T& c, std::ostream* os) { *os << c.name; }

// A 3x2 picture in each palette depth: a width that leaves padding in every row.
const std::vector<uint32_t> palette4 = {0x000000, 0xff0000, 0x00ff80, 0x1234ab};

// ---- Icon entries ---------------------------------------------------------

struct icon_case {
  const char* name;
  bmp_spec recipe;
  std::vector<uint32_t> mask;  // top-down, 1 = transparent; empty: no mask in the entry
  std::vector<rgba> want;
};

const rgba clear_black{0, 0, 0, 0};

std::vector<icon_case> icon_cases() {
  const std::vector<uint32_t> mask = {0, 1, 0, 1, 0, 0};
  const auto masked = [](rgba c) { return rgba{c[0], c[1], c[2], 0}; };
  std::vector<icon_case> cases;
  cases.push_back({"Bits1",
                   {.width = 3,
                    .height = 2,
                    .bits = 1,
                    .palette = {0x102030, 0xfffefd},
                    .pixels = {0, 1, 1, 1, 0, 0}},
                   mask,
                   {opaque(0x102030), masked(opaque(0xfffefd)), opaque(0xfffefd),
                    masked(opaque(0xfffefd)), opaque(0x102030), opaque(0x102030)}});
  cases.push_back({"Bits4ShortPalette",
                   {.width = 3,
                    .height = 2,
                    .bits = 4,
                    .colours_used = 4,
                    .palette = palette4,
                    .pixels = {3, 2, 1, 0, 1, 3}},
                   mask,
                   {opaque(0x1234ab), masked(opaque(0x00ff80)), opaque(0xff0000),
                    masked(opaque(0x000000)), opaque(0xff0000), opaque(0x1234ab)}});
  {
    std::vector<uint32_t> palette(256);
    for (uint32_t i = 0; i < 256; ++i) palette[i] = i * 0x010203 & 0xffffff;
    cases.push_back(
        {"Bits8",
         {.width = 3, .height = 2, .bits = 8, .palette = palette, .pixels = {0, 255, 7, 128, 1, 2}},
         mask,
         {opaque(0), masked(opaque(255 * 0x010203 & 0xffffff)), opaque(7 * 0x010203),
          masked(opaque(128 * 0x010203 & 0xffffff)), opaque(0x010203), opaque(0x020406)}});
  }
  cases.push_back({"Bits16Rgb555",
                   {.width = 3,
                    .height = 2,
                    .bits = 16,
                    .pixels = {0x7fff, 0x7c00, 0x03e0, 0x001f, 0x0000, 0x0c63}},
                   mask,
                   // 3 of 31 is 24.7: rounded, not truncated.
                   {opaque(0xffffff), masked(opaque(0xff0000)), opaque(0x00ff00),
                    masked(opaque(0x0000ff)), opaque(0), opaque(0x191919)}});
  cases.push_back({"Bits24",
                   {.width = 3,
                    .height = 2,
                    .bits = 24,
                    .pixels = {0x010203, 0xa0b0c0, 0xffffff, 0, 0x123456, 0x808080}},
                   mask,
                   {opaque(0x010203), masked(opaque(0xa0b0c0)), opaque(0xffffff), masked(opaque(0)),
                    opaque(0x123456), opaque(0x808080)}});
  cases.push_back(
      {"Bits32Alpha",
       {.width = 3,
        .height = 2,
        .bits = 32,
        .pixels = {0xff010203, 0x80a0b0c0, 0x00ffffff, 0x01000000, 0xff123456, 0x7f808080}},
       // Ignored: the alpha channel decides.
       {1, 1, 1, 1, 1, 1},
       {{1, 2, 3, 255},
        {0xa0, 0xb0, 0xc0, 0x80},
        {255, 255, 255, 0},
        {0, 0, 0, 1},
        {0x12, 0x34, 0x56, 255},
        {0x80, 0x80, 0x80, 0x7f}}});
  cases.push_back({"Bits32ZeroAlphaTakesMask",
                   {.width = 3,
                    .height = 2,
                    .bits = 32,
                    .pixels = {0x010203, 0xa0b0c0, 0xffffff, 0, 0x123456, 0x808080}},
                   mask,
                   {opaque(0x010203), masked(opaque(0xa0b0c0)), opaque(0xffffff), masked(opaque(0)),
                    opaque(0x123456), opaque(0x808080)}});
  cases.push_back({"Bits32NoMaskOpaque",
                   {.width = 3,
                    .height = 2,
                    .bits = 32,
                    .pixels = {0x010203, 0xa0b0c0, 0xffffff, 0, 0x123456, 0x808080}},
                   {},
                   {opaque(0x010203), opaque(0xa0b0c0), opaque(0xffffff), opaque(0),
                    opaque(0x123456), opaque(0x808080)}});
  cases.push_back({"Bits8NoMaskOpaque",
                   {.width = 3,
                    .height = 2,
                    .bits = 8,
                    .colours_used = 4,
                    .palette = palette4,
                    .pixels = {0, 1, 2, 3, 3, 3}},
                   {},
                   {opaque(0), opaque(0xff0000), opaque(0x00ff80), opaque(0x1234ab),
                    opaque(0x1234ab), opaque(0x1234ab)}});
  cases.push_back({"Bits32BitfieldsAfterHeader",
                   {.width = 3,
                    .height = 2,
                    .bits = 32,
                    .compression = 3,
                    .masks = {0x000000ff, 0x0000ff00, 0x00ff0000, 0},
                    .pixels = {0x010203, 0xa0b0c0, 0xffffff, 0, 0x123456, 0x808080}},
                   mask,
                   {opaque(0x030201), masked(opaque(0xc0b0a0)), opaque(0xffffff), masked(opaque(0)),
                    opaque(0x563412), opaque(0x808080)}});
  cases.push_back(
      {"Bits32V5AlphaMask",
       {.header_size = 124,
        .width = 3,
        .height = 2,
        .bits = 32,
        .compression = 3,
        .masks = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000},
        .pixels = {0xff010203, 0x80a0b0c0, 0x00ffffff, 0x01000000, 0xff123456, 0x7f808080}},
       {1, 1, 1, 1, 1, 1},
       {{1, 2, 3, 255},
        {0xa0, 0xb0, 0xc0, 0x80},
        {255, 255, 255, 0},
        {0, 0, 0, 1},
        {0x12, 0x34, 0x56, 255},
        {0x80, 0x80, 0x80, 0x7f}}});
  cases.push_back({"Bits16Argb4444Alphabitfields",
                   {.width = 3,
                    .height = 2,
                    .bits = 16,
                    .compression = 6,
                    .masks = {0x0f00, 0x00f0, 0x000f, 0xf000},
                    .pixels = {0xf123, 0x0fff, 0x8000, 0x1f00, 0xff0f, 0x7777}},
                   mask,
                   {{0x11, 0x22, 0x33, 255},
                    {255, 255, 255, 0},
                    {0, 0, 0, 0x88},
                    {255, 0, 0, 0x11},
                    {255, 0, 255, 255},
                    {0x77, 0x77, 0x77, 0x77}}});
  return cases;
}

class IconDib : public testing::TestWithParam<icon_case> {};

TEST_P(IconDib, DecodesToRgba) {
  const icon_case& c = GetParam();
  const std::vector<uint8_t> entry = icon_entry(c.recipe, c.mask);
  icon_dib_header header;
  ASSERT_FALSE(read_icon_dib_header(entry, header));
  EXPECT_EQ(header.width, uint32_t(c.recipe.width));
  EXPECT_EQ(header.height, uint32_t(c.recipe.height));
  EXPECT_EQ(header.bits, c.recipe.bits);
  rgba_picture picture;
  const error e = decode_icon_dib(entry, picture);
  ASSERT_FALSE(e) << error_text(e);
  EXPECT_TRUE(has_pixels(picture, uint32_t(c.recipe.width), uint32_t(c.recipe.height), c.want));
}

INSTANTIATE_TEST_SUITE_P(Depths, IconDib, testing::ValuesIn(icon_cases()), by_name());

// A 32 x 32 8-bit entry of every header size: the masks and colour-space
// fields of the larger headers are skipped over to the palette.
TEST(IconDibHeaders, LargerHeadersReadAlike) {
  for (uint32_t size : {40u, 52u, 56u, 108u, 124u}) {
    SCOPED_TRACE("header of " + std::to_string(size) + " bytes");
    bmp_spec r{.header_size = size,
               .width = 32,
               .height = 32,
               .bits = 8,
               .colours_used = 4,
               .palette = palette4};
    std::vector<uint32_t> mask(32 * 32, 0);
    std::vector<rgba> want;
    for (uint32_t i = 0; i < 32 * 32; ++i) {
      r.pixels.push_back(i % 4);
      mask[i] = i % 3 == 0;
      rgba c = opaque(palette4[i % 4]);
      if (mask[i]) c[3] = 0;
      want.push_back(c);
    }
    rgba_picture picture;
    const error e = decode_icon_dib(icon_entry(r, mask), picture);
    ASSERT_FALSE(e) << error_text(e);
    EXPECT_TRUE(has_pixels(picture, 32, 32, want));
  }
}

TEST(IconDibHeaders, OddHeightIsHalvedDown) {
  bmp_spec r{.width = 2, .height = 1, .bits = 24, .pixels = {0x112233, 0x445566}};
  std::vector<uint8_t> entry = icon_entry(r, {0, 1});
  put32(entry, 8, 3);  // 3 rows for colour and mask: the picture's 1, and a spare
  icon_dib_header header;
  ASSERT_FALSE(read_icon_dib_header(entry, header));
  EXPECT_EQ(header.height, 1u);
  rgba_picture picture;
  ASSERT_FALSE(decode_icon_dib(entry, picture));
  EXPECT_TRUE(has_pixels(picture, 2, 1, {opaque(0x112233), {0x44, 0x55, 0x66, 0}}));
}

struct icon_refusal {
  const char* name;
  std::vector<uint8_t> entry;
  error_code code;
  std::string detail;
};

std::vector<icon_refusal> icon_refusals() {
  const bmp_spec rgb32{
      .width = 4, .height = 4, .bits = 32, .pixels = std::vector<uint32_t>(16, 0x123456)};
  const std::vector<uint32_t> mask(16, 0);
  const std::vector<uint8_t> whole = icon_entry(rgb32, mask);  // 40 + 64 + 16 bytes
  std::vector<icon_refusal> cases;
  const auto first = [&](size_t n) {
    return std::vector<uint8_t>(whole.begin(), whole.begin() + ptrdiff_t(n));
  };
  cases.push_back({"Empty", {}, error_code::damaged_image, "the DIB header is cut short"});
  cases.push_back({"CutInHeader", first(30), error_code::damaged_image,
                   "the DIB header is cut short: it gives 40 bytes, 30 are there"});
  cases.push_back({"CutInColourBitmap", first(100), error_code::damaged_image,
                   "the entry is cut short: 4x4 pixels at 32 bits need 104 bytes with the header "
                   "and palette, the entry has 100"});
  cases.push_back({"CutInMask", first(110), error_code::damaged_image,
                   "the entry is cut short inside its AND mask: 6 of its 16 bytes are there"});
  {
    bmp_spec r{.width = 4,
               .height = 4,
               .bits = 8,
               .colours_used = 2,
               .palette = {0, 0xffffff},
               .pixels = std::vector<uint32_t>(16, 1)};
    r.pixels[5] = 2;
    cases.push_back({"IndexPastPalette", icon_entry(r, mask), error_code::damaged_image,
                     "palette index 2 out of range: the palette has 2 colours"});
  }
  {
    // A palette that claims more than the entry holds is found before allocating.
    bmp_spec r{.width = 4,
               .height = 4,
               .bits = 8,
               .colours_used = 0xffffffff,
               .pixels = std::vector<uint32_t>(16, 0)};
    cases.push_back({"PaletteLongerThanEntry", icon_entry(r, mask), error_code::damaged_image,
                     "the entry is cut short: 4x4 pixels at 8 bits need 17179869236 bytes with "
                     "the header and palette, the entry has 72"});
  }
  {
    std::vector<uint8_t> e = whole;
    put32(e, 4, 50000000);
    cases.push_back({"HugeWidth", e, error_code::picture_too_large,
                     "50000000x4 pixels: reading it would hold 1173 MiB (the most a conversion "
                     "may hold is 1024 MiB)"});
    put32(e, 4, 0);
    cases.push_back({"ZeroWidth", e, error_code::empty_picture, "0x4 pixels"});
    put32(e, 4, 0xfffffffc);
    cases.push_back({"NegativeWidth", e, error_code::damaged_image, "the width is negative (-4)"});
    e = whole;
    put32(e, 8, uint32_t(-8));
    cases.push_back({"TopDown", e, error_code::damaged_image,
                     "the height is negative (-8): an icon's bitmap is stored bottom-up"});
    e = whole;
    put32(e, 0, 12);
    cases.push_back(
        {"CoreHeader", e, error_code::unsupported_image, "a DIB header of 12 bytes is not read"});
    e = whole;
    put16(e, 14, 7);
    cases.push_back({"SevenBits", e, error_code::damaged_image, "a depth of 7 bits a pixel"});
    put16(e, 14, 2);
    cases.push_back({"TwoBits", e, error_code::unsupported_image, "2 bits a pixel is not read"});
    e = whole;
    put32(e, 16, 1);
    cases.push_back(
        {"Rle8", e, error_code::unsupported_image, "RLE-compressed icon bitmaps are not read"});
    put32(e, 16, 4);
    cases.push_back({"Jpeg", e, error_code::unsupported_image,
                     "the pixels are a JPEG file inside the bitmap, which is not read"});
    put32(e, 16, 5);
    cases.push_back({"Png", e, error_code::unsupported_image,
                     "the pixels are a PNG file inside the bitmap, which is not read"});
    put32(e, 16, 9);
    cases.push_back({"UnknownCompression", e, error_code::damaged_image, "unknown compression 9"});
  }
  {
    bmp_spec r = rgb32;
    r.bits = 24;
    r.compression = 3;
    cases.push_back({"BitfieldsAt24Bits", icon_entry(r, mask), error_code::damaged_image,
                     "bit fields at 24 bits a pixel"});
    r.bits = 32;
    r.masks = {0x00ff00ff, 0x0000ff00, 0, 0};
    cases.push_back({"MaskNotOneRun", icon_entry(r, mask), error_code::damaged_image,
                     "the red mask 0x00ff00ff is not one run of bits"});
    r.masks = {0x00ff0000, 0x0001ff00, 0xff, 0};
    cases.push_back({"MasksOverlap", icon_entry(r, mask), error_code::damaged_image,
                     "the red and green masks overlap (0x00ff0000 and 0x0001ff00)"});
    r.bits = 16;
    r.pixels.assign(16, 0);
    r.masks = {0xf800, 0x07e0, 0x1f0000, 0};
    cases.push_back({"MaskPastPixel", icon_entry(r, mask), error_code::damaged_image,
                     "the blue mask 0x001f0000 reaches past the 16 bits of a pixel"});
  }
  return cases;
}

class IconDibRefusal : public testing::TestWithParam<icon_refusal> {};

TEST_P(IconDibRefusal, RefusedWithItsReason) {
  const icon_refusal& c = GetParam();
  rgba_picture picture;
  const error e = decode_icon_dib(c.entry, picture);
  EXPECT_EQ(e.code, c.code) << error_text(e);
  EXPECT_EQ(e.detail, c.detail);
  // What the header alone shows is refused by read_icon_dib_header() too.
  icon_dib_header header;
  const error h = read_icon_dib_header(c.entry, header);
  if (h) {
    EXPECT_EQ(h.detail, c.detail);
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, IconDibRefusal, testing::ValuesIn(icon_refusals()), by_name());

// ---- BMP files -------------------------------------------------------------

struct bmp_case {
  const char* name;
  bmp_spec recipe;
  uint32_t width, height;
  std::vector<rgba> want;  // top-down
};

const rgba clear{0, 0, 0, 0};

std::vector<uint32_t> palette16() {
  std::vector<uint32_t> p;
  for (uint32_t i = 0; i < 16; ++i) p.push_back(i * 0x0f0d0b);
  return p;
}

rgba p16(uint32_t i) { return opaque(i * 0x0f0d0b); }

std::vector<bmp_case> bmp_cases() {
  const std::vector<uint32_t> rgb24 = {0x010203, 0xa0b0c0, 0xffffff, 0, 0x123456, 0x808080};
  const std::vector<rgba> want24 = {opaque(0x010203), opaque(0xa0b0c0), opaque(0xffffff),
                                    opaque(0),        opaque(0x123456), opaque(0x808080)};
  const std::vector<rgba> want_p4 = {opaque(0x1234ab), opaque(0x00ff80), opaque(0xff0000),
                                     opaque(0),        opaque(0xff0000), opaque(0x1234ab)};
  std::vector<bmp_case> cases;
  const auto add = [&](const char* name, bmp_spec r, std::vector<rgba> want) {
    const uint32_t h = uint32_t(r.height < 0 ? -r.height : r.height);
    cases.push_back({name, std::move(r), uint32_t(cases.empty() ? 0 : 0), h, std::move(want)});
    cases.back().width = uint32_t(cases.back().recipe.width);
  };
  // Header sizes, each with a palette and without.
  add("Core8",
      {.header_size = 12,
       .width = 3,
       .height = 2,
       .bits = 8,
       .palette = palette4,
       .pixels = {3, 2, 1, 0, 1, 3}},
      want_p4);
  add("Core24", {.header_size = 12, .width = 3, .height = 2, .bits = 24, .pixels = rgb24}, want24);
  add("Os2Header64Bits4",
      {.header_size = 64,
       .width = 3,
       .height = 2,
       .bits = 4,
       .colours_used = 4,
       .palette = palette4,
       .pixels = {3, 2, 1, 0, 1, 3}},
      want_p4);
  add("Os2Header16Bits24",
      {.header_size = 16, .width = 3, .height = 2, .bits = 24, .pixels = rgb24}, want24);
  add("Info1",
      {.width = 3,
       .height = 2,
       .bits = 1,
       .palette = {0x102030, 0xfffefd},
       .pixels = {0, 1, 1, 1, 0, 0}},
      {opaque(0x102030), opaque(0xfffefd), opaque(0xfffefd), opaque(0xfffefd), opaque(0x102030),
       opaque(0x102030)});
  add("Info4ShortPalette",
      {.width = 3,
       .height = 2,
       .bits = 4,
       .colours_used = 4,
       .palette = palette4,
       .pixels = {3, 2, 1, 0, 1, 3}},
      want_p4);
  add("Info8ShortPalette",
      {.width = 3,
       .height = 2,
       .bits = 8,
       .colours_used = 4,
       .palette = palette4,
       .pixels = {3, 2, 1, 0, 1, 3}},
      want_p4);
  add("Info24", {.width = 3, .height = 2, .bits = 24, .pixels = rgb24}, want24);
  add("V4Bits24", {.header_size = 108, .width = 3, .height = 2, .bits = 24, .pixels = rgb24},
      want24);
  add("V5Bits8",
      {.header_size = 124,
       .width = 3,
       .height = 2,
       .bits = 8,
       .colours_used = 4,
       .palette = palette4,
       .pixels = {3, 2, 1, 0, 1, 3}},
      want_p4);
  // Orientation.
  add("TopDown24", {.width = 3, .height = -2, .bits = 24, .pixels = rgb24}, want24);
  add("TopDown4",
      {.width = 3,
       .height = -2,
       .bits = 4,
       .colours_used = 4,
       .palette = palette4,
       .pixels = {3, 2, 1, 0, 1, 3}},
      want_p4);
  // 16 bits.
  add("Rgb555",
      {.width = 3,
       .height = 2,
       .bits = 16,
       .pixels = {0x7fff, 0x7c00, 0x03e0, 0x801f, 0x0000, 0x0c63}},
      // The top bit is not alpha; 3 of 31 is 24.7, rounded.
      {opaque(0xffffff), opaque(0xff0000), opaque(0x00ff00), opaque(0x0000ff), opaque(0),
       opaque(0x191919)});
  add("Bitfields565",
      {.width = 3,
       .height = 2,
       .bits = 16,
       .compression = 3,
       .masks = {0xf800, 0x07e0, 0x001f, 0},
       .pixels = {0xffff, 0xf800, 0x07e0, 0x001f, 0x0020, 0x0821}},
      // 1 of 63 is 4.05, 1 of 31 8.2.
      {opaque(0xffffff), opaque(0xff0000), opaque(0x00ff00), opaque(0x0000ff), opaque(0x000400),
       opaque(0x080408)});
  add("V5Argb1555",
      {.header_size = 124,
       .width = 3,
       .height = 2,
       .bits = 16,
       .compression = 3,
       .masks = {0x7c00, 0x03e0, 0x001f, 0x8000},
       .pixels = {0xffff, 0x7c00, 0x83e0, 0x001f, 0x8000, 0x0c63}},
      {opaque(0xffffff),
       {255, 0, 0, 0},
       opaque(0x00ff00),
       {0, 0, 255, 0},
       opaque(0),
       {25, 25, 25, 0}});
  add("V4Rgba4444",
      {.header_size = 108,
       .width = 3,
       .height = 2,
       .bits = 16,
       .compression = 3,
       .masks = {0xf000, 0x0f00, 0x00f0, 0x000f},
       .pixels = {0x123f, 0xfff0, 0x0008, 0xf001, 0xf0ff, 0x7777}},
      {{0x11, 0x22, 0x33, 255},
       {255, 255, 255, 0},
       {0, 0, 0, 0x88},
       {255, 0, 0, 0x11},
       {255, 0, 255, 255},
       {0x77, 0x77, 0x77, 0x77}});
  // 32 bits. The fourth byte of BI_RGB is nothing, whatever a few pixels
  // hold there; the same bytes under a V5 header's alpha mask are alpha.
  const std::vector<uint32_t> fourth_bytes = {0x00010203, 0x80a0b0c0, 0x00ffffff,
                                              0x01000000, 0x00123456, 0x7f808080};
  add("Rgb32FourthByteIgnored", {.width = 3, .height = 2, .bits = 32, .pixels = fourth_bytes},
      want24);
  add("V5AlphaMask",
      {.header_size = 124,
       .width = 3,
       .height = 2,
       .bits = 32,
       .compression = 3,
       .masks = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000},
       .pixels = fourth_bytes},
      {{1, 2, 3, 0},
       {0xa0, 0xb0, 0xc0, 0x80},
       {255, 255, 255, 0},
       {0, 0, 0, 1},
       {0x12, 0x34, 0x56, 0},
       {0x80, 0x80, 0x80, 0x7f}});
  add("V4RgbIgnoresHeaderMasks",
      {.header_size = 108,
       .width = 3,
       .height = 2,
       .bits = 32,
       .masks = {0xff, 0xff00, 0xff0000, 0xff000000},
       .pixels = fourth_bytes},
      want24);
  add("Bitfields32AfterHeader",
      {.width = 3,
       .height = 2,
       .bits = 32,
       .compression = 3,
       .masks = {0x000000ff, 0x0000ff00, 0x00ff0000, 0},
       .pixels = rgb24},
      {opaque(0x030201), opaque(0xc0b0a0), opaque(0xffffff), opaque(0), opaque(0x563412),
       opaque(0x808080)});
  add("AlphaBitfieldsAfterHeader",
      {.width = 3,
       .height = 2,
       .bits = 32,
       .compression = 6,
       .masks = {0x0000ff00, 0x00ff0000, 0xff000000, 0x000000ff},
       .pixels = {0x030201ff, 0xc0b0a080, 0xffffff00, 0x00000001, 0x563412ff, 0x8080807f}},
      {{1, 2, 3, 255},
       {0xa0, 0xb0, 0xc0, 0x80},
       {255, 255, 255, 0},
       {0, 0, 0, 1},
       {0x12, 0x34, 0x56, 255},
       {0x80, 0x80, 0x80, 0x7f}});
  add("Header52Masks",
      {.header_size = 52,
       .width = 3,
       .height = 2,
       .bits = 32,
       .compression = 3,
       .masks = {0x00ff0000, 0x0000ff00, 0x000000ff, 0},
       .pixels = rgb24},
      want24);
  add("Header56AlphaAllZeroOpaque",
      {.header_size = 56,
       .width = 3,
       .height = 2,
       .bits = 32,
       .compression = 3,
       .masks = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000},
       .pixels = rgb24},
      want24);
  // 2-10-10-10: fields wider than 8 bits, scaled exactly (512 of 1023 is 127.6).
  add("V5Bits10",
      {.header_size = 124,
       .width = 3,
       .height = 2,
       .bits = 32,
       .compression = 3,
       .masks = {0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000},
       .pixels = {0xffffffff, 0x80000000, 0x7ff00000, 0x400ffc00, 0xc00003ff, 0xe0080200}},
      {{255, 255, 255, 255},
       {0, 0, 0, 170},
       {255, 0, 0, 85},
       {0, 255, 0, 85},
       {0, 0, 255, 255},
       {128, 128, 128, 255}});
  // RLE8: a run clipped at the row's end, an odd absolute run and its padding,
  // a delta inside a row, early ends of line and of bitmap.
  add("Rle8",
      {.width = 4,
       .height = 3,
       .bits = 8,
       .compression = 1,
       .colours_used = 4,
       .palette = palette4,
       .encoded = {2, 1, 0, 3, 2, 3, 0, 0, 0, 0,  // bottom row: 1 1 2 3 (0 clipped)
                   0, 2, 1, 0, 1, 3, 0, 0,        // delta to x 1, one 3, end of line
                   0, 2, 2, 0, 1, 2, 0, 1}},      // delta to x 2, one 2, end of bitmap
      {clear, clear, opaque(palette4[2]), clear,  //
       clear, opaque(palette4[3]), clear, clear,  //
       opaque(palette4[1]), opaque(palette4[1]), opaque(palette4[2]), opaque(palette4[3])});
  // RLE4: alternating run, a delta across rows, an absolute run clipped.
  add("Rle4",
      {.width = 5,
       .height = 3,
       .bits = 4,
       .compression = 2,
       .palette = palette16(),
       .encoded = {5, 0x12, 0, 0,     // bottom row: 1 2 1 2 1
                   0, 2, 3, 1,        // delta to x 3 of the top row
                   0, 3, 0x45, 0x60,  // absolute 4 5 (6 clipped)
                   0, 1}},
      {clear, clear, clear, p16(4), p16(5),  //
       clear, clear, clear, clear, clear,    //
       p16(1), p16(2), p16(1), p16(2), p16(1)});
  // A run past the end of a row stays in its row; a delta past the top ends
  // the picture.
  add("Rle8RunPastRowAndDeltaPastTop",
      {.width = 2,
       .height = 2,
       .bits = 8,
       .compression = 1,
       .colours_used = 4,
       .palette = palette4,
       .encoded = {200, 3, 0, 0, 1, 2, 0, 2, 0, 9}},
      {opaque(palette4[2]), clear, opaque(palette4[3]), opaque(palette4[3])});
  return cases;
}

class BmpVariant : public testing::TestWithParam<bmp_case> {};

TEST_P(BmpVariant, DecodesToRgba) {
  const bmp_case& c = GetParam();
  rgba_picture picture;
  const error e = decode_image(make_bmp(c.recipe), picture);
  ASSERT_FALSE(e) << error_text(e);
  EXPECT_TRUE(has_pixels(picture, c.width, c.height, c.want));
}

INSTANTIATE_TEST_SUITE_P(Variants, BmpVariant, testing::ValuesIn(bmp_cases()), by_name());

// Every row of a larger picture arrives in its place, both ways up.
TEST(BmpRows, LargePictureBothOrientations) {
  for (int32_t sign : {1, -1}) {
    bmp_spec r{.width = 37, .height = 23 * sign, .bits = 24};
    std::vector<rgba> want;
    for (uint32_t i = 0; i < 37 * 23; ++i) {
      const uint32_t rgb = (i * 2654435761u) >> 8;
      r.pixels.push_back(rgb);
      want.push_back(opaque(rgb));
    }
    rgba_picture picture;
    ASSERT_FALSE(decode_image(make_bmp(r), picture));
    EXPECT_TRUE(has_pixels(picture, 37, 23, want));
  }
}

struct bmp_refusal {
  const char* name;
  std::vector<uint8_t> file;
  error_code code;
  std::string detail;
};

std::vector<uint8_t> first_bytes(const std::vector<uint8_t>& file, size_t n) {
  return {file.begin(), file.begin() + ptrdiff_t(n)};
}

std::vector<bmp_refusal> bmp_refusals() {
  const bmp_spec rgb24{
      .width = 4, .height = 4, .bits = 24, .pixels = std::vector<uint32_t>(16, 0x123456)};
  const std::vector<uint8_t> whole = make_bmp(rgb24);  // 54 + 48 bytes
  std::vector<bmp_refusal> cases;
  cases.push_back({"CutInDibHeader", first_bytes(whole, 40), error_code::damaged_image,
                   "BMP: the DIB header is cut short: it gives 40 bytes, 26 are there"});
  cases.push_back({"CutInPixels", first_bytes(whole, 100), error_code::damaged_image,
                   "BMP: 4x4 pixels at 24 bits need 48 bytes of pixel data, more than the 46 "
                   "bytes after its offset 54"});
  {
    std::vector<uint8_t> f = whole;
    put32(f, 18, 8000);
    put32(f, 22, 6000);
    cases.push_back({"LyingSize", f, error_code::damaged_image,
                     "BMP: 8000x6000 pixels at 24 bits need 144000000 bytes of pixel data, more "
                     "than the 48 bytes after its offset 54"});
    put32(f, 18, 200000);
    cases.push_back({"HugeWidth", f, error_code::picture_too_large,
                     "200000x6000 pixels (the limit is 1024 megapixels)"});
    put32(f, 18, 0);
    cases.push_back({"ZeroWidth", f, error_code::empty_picture, "0x6000 pixels"});
    put32(f, 18, uint32_t(-3));
    cases.push_back(
        {"NegativeWidth", f, error_code::damaged_image, "BMP: the width is negative (-3)"});
    f = whole;
    put32(f, 22, 0x80000000);
    cases.push_back({"MostNegativeHeight", f, error_code::picture_too_large,
                     "4x2147483648 pixels (the limit is 1024 megapixels)"});
    f = whole;
    put32(f, 10, 20);
    cases.push_back({"OffsetInsideHeaders", f, error_code::damaged_image,
                     "BMP: the pixel data offset 20 lies inside the headers, which end at 54"});
    put32(f, 10, 1000);
    cases.push_back({"OffsetPastEnd", f, error_code::damaged_image,
                     "BMP: the pixel data offset 1000 lies past the end of the file (102 bytes)"});
    f = whole;
    put32(f, 30, 4);
    cases.push_back({"Jpeg", f, error_code::unsupported_image,
                     "BMP: the pixels are a JPEG file inside the BMP, which is not read"});
    put32(f, 30, 5);
    cases.push_back({"Png", f, error_code::unsupported_image,
                     "BMP: the pixels are a PNG file inside the BMP, which is not read"});
    put32(f, 30, 7);
    cases.push_back(
        {"UnknownCompression", f, error_code::damaged_image, "BMP: unknown compression 7"});
    put32(f, 30, 1);
    cases.push_back(
        {"Rle8At24Bits", f, error_code::damaged_image, "BMP: RLE8 compression at 24 bits a pixel"});
    f = whole;
    put16(f, 28, 2);
    cases.push_back(
        {"TwoBits", f, error_code::unsupported_image, "BMP: 2 bits a pixel is not read"});
    put16(f, 28, 0);
    cases.push_back({"ZeroBits", f, error_code::damaged_image, "BMP: a depth of 0 bits a pixel"});
  }
  {
    bmp_spec r{.header_size = 64,
               .width = 4,
               .height = 4,
               .bits = 1,
               .compression = 3,
               .palette = {0, 0xffffff},
               .pixels = std::vector<uint32_t>(16, 0)};
    cases.push_back({"Os2Huffman", make_bmp(r), error_code::unsupported_image,
                     "BMP: OS/2 Huffman-coded pixels are not read"});
    r.bits = 24;
    r.compression = 4;
    r.palette.clear();
    cases.push_back({"Os2Rle24", make_bmp(r), error_code::unsupported_image,
                     "BMP: OS/2 RLE24-coded pixels are not read"});
  }
  {
    bmp_spec r{.width = 4,
               .height = 4,
               .bits = 8,
               .colours_used = 4,
               .palette = palette4,
               .pixels = std::vector<uint32_t>(16, 3)};
    r.pixels[9] = 5;
    cases.push_back({"IndexPastPalette", make_bmp(r), error_code::damaged_image,
                     "BMP: palette index 5 out of range: the palette has 4 colours"});
    r.pixels.clear();
    r.compression = 1;
    r.encoded = {4, 3, 0, 0, 0, 4, 1, 2, 3, 4, 0, 1};
    cases.push_back({"RleIndexPastPalette", make_bmp(r), error_code::damaged_image,
                     "BMP: palette index 4 out of range: the palette has 4 colours"});
    r.encoded = {4, 3, 0, 0, 4, 3};
    cases.push_back({"RleWithoutEnd", make_bmp(r), error_code::damaged_image,
                     "BMP: the RLE data ends before its end-of-bitmap marker"});
    r.encoded = {4, 3, 0, 0, 0, 5, 1, 2};
    cases.push_back({"RleCutInAbsoluteRun", make_bmp(r), error_code::damaged_image,
                     "BMP: the RLE data ends inside an absolute run"});
    r.height = -4;
    r.encoded = {4, 3, 0, 0, 0, 1};
    cases.push_back({"RleTopDown", make_bmp(r), error_code::damaged_image,
                     "BMP: a top-down bitmap (negative height) cannot be RLE-compressed"});
    // 8000 x 8000 from 3 bytes a row: far more than the data can fill.
    r.width = 8000;
    r.height = 8000;
    r.encoded.assign(600, 0);
    cases.push_back({"RleBomb", make_bmp(r), error_code::damaged_image,
                     "BMP: 8000x8000 pixels cannot come from 600 bytes of RLE data, whose byte "
                     "pairs fill at most 255 pixels each"});
  }
  {
    bmp_spec r{.width = 4,
               .height = 4,
               .bits = 32,
               .compression = 3,
               .masks = {0x00ff00ff, 0x0000ff00, 0, 0},
               .pixels = std::vector<uint32_t>(16, 0)};
    cases.push_back({"MaskNotOneRun", make_bmp(r), error_code::damaged_image,
                     "BMP: the red mask 0x00ff00ff is not one run of bits"});
    cases.push_back({"CutInMasks", first_bytes(make_bmp(r), 14 + 40 + 6), error_code::damaged_image,
                     "BMP: the bit masks after the header are cut short"});
    r.bits = 8;
    cases.push_back({"BitfieldsAt8Bits", make_bmp(r), error_code::damaged_image,
                     "BMP: bit fields at 8 bits a pixel"});
  }
  return cases;
}

class BmpRefusal : public testing::TestWithParam<bmp_refusal> {};

TEST_P(BmpRefusal, RefusedWithItsReason) {
  const bmp_refusal& c = GetParam();
  rgba_picture picture;
  const error e = decode_image(c.file, picture);
  EXPECT_EQ(e.code, c.code) << error_text(e);
  EXPECT_EQ(e.detail, c.detail);
}

INSTANTIATE_TEST_SUITE_P(Files, BmpRefusal, testing::ValuesIn(bmp_refusals()), by_name());

// A bitmap cut anywhere is refused, never read past its end.
TEST(BmpRefusal, EveryCutOfEveryKind) {
  for (const bmp_case& c : bmp_cases()) {
    const std::vector<uint8_t> file = make_bmp(c.recipe);
    for (size_t n = 0; n < file.size(); ++n) {
      rgba_picture picture;
      const error e = decode_image(first_bytes(file, n), picture);
      EXPECT_TRUE(e) << c.name << " cut to " << n << " bytes";
    }
  }
}

// ---- Bands of rows, and files read as they are decoded ------------------------

outcome whole(const std::vector<uint8_t>& file) {
  return decoded_by([&](picture_sink& out) { return decode_bmp(file, out); });
}

// Larger files whose rows make bands: both orientations, depths that pad
// their rows, and alpha masks whose only non-zero alpha lies in the first
// or the last stored row, which the reader must find whichever band holds it.
std::vector<std::pair<std::string, std::vector<uint8_t>>> banded_files(uint32_t width,
                                                                       uint32_t height) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  const uint32_t n = width * height;
  const auto hashed = [](uint32_t i) { return (i * 2654435761u) >> 8; };
  for (int32_t sign : {1, -1}) {
    const int32_t h = int32_t(height) * sign;
    const std::string way = sign > 0 ? "BottomUp" : "TopDown";
    bmp_spec r{.width = int32_t(width), .height = h, .bits = 24};
    for (uint32_t i = 0; i < n; ++i) r.pixels.push_back(hashed(i) & 0xffffff);
    files.emplace_back("Rgb24" + way, make_bmp(r));
    r.bits = 4;
    r.palette = palette16();
    for (uint32_t& v : r.pixels) v &= 15;
    files.emplace_back("Palette4" + way, make_bmp(r));
    r.bits = 1;
    r.palette.resize(2);
    for (uint32_t& v : r.pixels) v &= 1;
    files.emplace_back("Bilevel" + way, make_bmp(r));
    for (const bool last : {false, true}) {
      bmp_spec a{.header_size = 124,
                 .width = int32_t(width),
                 .height = h,
                 .bits = 32,
                 .compression = 3,
                 .masks = {0xff0000, 0xff00, 0xff, 0xff000000}};
      for (uint32_t i = 0; i < n; ++i) a.pixels.push_back(hashed(i) & 0xffffff);
      // Rows are given top-down: the first stored row is the bottom one
      // of a bottom-up file.
      const bool top_row = last == (sign > 0);
      a.pixels[top_row ? 1 : n - 2] |= 0x7f000000;
      files.emplace_back(std::string("AlphaOnlyIn") + (last ? "Last" : "First") + "StoredRow" + way,
                         make_bmp(a));
    }
  }
  return files;
}

// Bands of any number of rows read a file as it reads whole: one row, one
// short of a row (still one row), a row and a byte, several, and bands
// whose last one is short; for the files of the tables above too, refused
// ones included.
TEST(BmpBands, ReadAsTheWholeFile) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files = banded_files(37, 23);
  for (const bmp_case& c : bmp_cases()) files.emplace_back(c.name, make_bmp(c.recipe));
  for (const bmp_refusal& c : bmp_refusals()) files.emplace_back(c.name, c.file);
  for (const auto& [name, file] : files) {
    const outcome want = whole(file);
    for (size_t band : {size_t{1}, size_t{111}, size_t{112}, size_t{113}, size_t{225}, size_t{560},
                        size_t{4096}}) {
      EXPECT_EQ(decoded_by([&](picture_sink& out) { return decode_bmp_in_bands(file, band, out); }),
                want)
          << name << " in bands of " << band << " bytes";
    }
  }
}

// Read from a file, a band at a time (files of several bands, and of one),
// a BMP decodes as it does in memory; through decode_file() too, which
// sends BMP files there.
TEST(BmpFile, ReadsAsTheFileInMemory) {
  temp_dir dir;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files = banded_files(401, 301);
  for (const bmp_case& c : bmp_cases()) files.emplace_back(c.name, make_bmp(c.recipe));
  for (const bmp_refusal& c : bmp_refusals()) files.emplace_back(c.name, c.file);
  for (const auto& [name, file] : files) {
    const std::string path = dir / (name + ".bmp");
    write_bytes(path, file);
    const outcome want = whole(file);
    EXPECT_EQ(decoded_by([&](picture_sink& out) {
                input_file in;
                if (error e = in.open(path)) return e;
                return decode_bmp_file(in, {}, out);
              }),
              want)
        << name;
    EXPECT_EQ(decoded_by([&](picture_sink& out) { return decode_file(path, out); }), want)
        << name << " through decode_file()";
  }
}

// A file cut short after it was opened (whose size the reader trusts) fails
// with words that say so, wherever it was cut: in its headers, its palette,
// its rows or its RLE data.
TEST(BmpFile, ShrunkWhileReadFailsSayingSo) {
  temp_dir dir;
  bmp_spec rle{.width = 600,
               .height = 300,
               .bits = 8,
               .compression = 1,
               .colours_used = 4,
               .palette = palette4};
  for (int i = 0; i < 300; ++i) rle.encoded.insert(rle.encoded.end(), {200, 1, 200, 2, 0, 0});
  rle.encoded.insert(rle.encoded.end(), {0, 1});
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files = banded_files(401, 301);
  files.emplace_back("Rle8", make_bmp(rle));
  for (const auto& [name, file] : files) {
    for (const size_t cut :
         {size_t{0}, size_t{20}, size_t{100}, file.size() / 3, file.size() - 1}) {
      const std::string path = dir / (name + ".bmp");
      write_bytes(path, file);
      input_file in;
      ASSERT_FALSE(in.open(path));
      std::filesystem::resize_file(path, cut);
      rgba_picture picture;
      picture_sink sink(picture);
      const error e = decode_bmp_file(in, {}, sink);
      EXPECT_EQ(e.code, error_code::read_failed) << name << " cut to " << cut;
      EXPECT_EQ(e.detail, "the file shrank while it was read") << name << " cut to " << cut;
    }
  }
}

}  // namespace
}  // namespace iconmill::test
