// The icon and cursor reader: which entries it takes for which sizes, with
// small icons made here from PNG fixtures and hand-made DIBs, and what it
// does with hostile directories.

#include "image/dib/decode_ico.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "image/decode/decode_image.h"
#include "image/decode/formats.h"
#include "image/limits.h"
#include "recording_sink.h"

namespace iconmill::test {
namespace {

const std::vector<uint32_t> icon_sizes = {256, 16, 32, 48, 64, 128};

bool same(const rgba_picture& a, const rgba_picture& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

ico_image png_image(const rgba_picture& p) { return {make_png(p), p.width, p.height}; }

ico_image dib_image(const rgba_picture& p, int bits = 32) {
  return {make_icon_dib(p, bits), p.width, p.height, 1, uint16_t(bits)};
}

// An 8-bit grey PNG (8 bits per pixel) of one level.
ico_image grey_png_image(uint32_t side, uint16_t level) {
  png_spec s;
  s.width = s.height = side;
  s.colour_type = png_grey;
  s.samples.assign(size_t{side} * side, level);
  return {make_png(s), side, side};
}

// A PNG of a header alone and some image data, for pictures no encoder
// would write: any size, colour type and depth.
std::vector<uint8_t> png_by_hand(uint32_t width, uint32_t height, uint8_t depth = 8,
                                 uint8_t colour = 6, size_t zeros = 64) {
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const uint8_t ihdr[13] = {uint8_t(width >> 24),
                            uint8_t(width >> 16),
                            uint8_t(width >> 8),
                            uint8_t(width),
                            uint8_t(height >> 24),
                            uint8_t(height >> 16),
                            uint8_t(height >> 8),
                            uint8_t(height),
                            depth,
                            colour,
                            0,
                            0,
                            0};
  append_png_chunk(file, "IHDR", ihdr);
  std::vector<uint8_t> raw(zeros, 0), packed(compressBound(uLong(zeros)));
  uLongf packed_size = packed.size();
  compress2(packed.data(), &packed_size, raw.data(), uLong(raw.size()), 9);
  packed.resize(packed_size);
  append_png_chunk(file, "IDAT", packed);
  append_png_chunk(file, "IEND", {});
  return file;
}

void set_le16(std::vector<uint8_t>& file, size_t at, uint32_t v) {
  file.at(at) = uint8_t(v);
  file.at(at + 1) = uint8_t(v >> 8);
}
void set_le32(std::vector<uint8_t>& file, size_t at, uint32_t v) {
  set_le16(file, at, v & 0xffff);
  set_le16(file, at + 2, v >> 16);
}
// Fields of directory entry `i` (from 0).
size_t byte_count_at(size_t i) { return 6 + 16 * i + 8; }
size_t offset_at(size_t i) { return 6 + 16 * i + 12; }
size_t data_at(const std::vector<uint8_t>& ico, size_t i) {
  return size_t(ico[offset_at(i)]) | size_t(ico[offset_at(i) + 1]) << 8 |
         size_t(ico[offset_at(i) + 2]) << 16 | size_t(ico[offset_at(i) + 3]) << 24;
}

// ---- Choosing the entries ------------------------------------------------

// Each size the icon holds square is put as drawn; where several entries
// have it, the deepest, the first of equals. The rest is scaled from the
// largest entry by area, even one that is not square.
TEST(IcoSelection, HeldSizesArePutAsDrawnAndTheLargestEntryGivesTheRows) {
  const rgba_picture check16 = checkerboard(16, 0xff);
  const rgba_picture pattern32 = make_pattern(32, 32, true);
  const rgba_picture deep48 = solid(48, 48, 10, 200, 30, 128);
  const rgba_picture later48 = solid(48, 48, 90, 90, 90);
  const rgba_picture wide = make_pattern(200, 120, true);
  const std::vector<uint8_t> ico = make_ico({
      png_image(check16), grey_png_image(48, 77),  // 8 bits: loses to the 32-bit one
      dib_image(pattern32), png_image(deep48), png_image(wide),
      dib_image(later48),  // as deep as the first 48, and later
  });
  recording_sink sink(icon_sizes);
  const error e = decode_ico(ico, sink);
  ASSERT_FALSE(e) << error_text(e);
  EXPECT_EQ(sink.squares[0].width, 0u);
  EXPECT_TRUE(same(sink.squares[1], check16));
  EXPECT_TRUE(same(sink.squares[2], pattern32));
  EXPECT_TRUE(same(sink.squares[3], deep48));
  EXPECT_EQ(sink.squares[4].width, 0u);
  EXPECT_EQ(sink.squares[5].width, 0u);
  EXPECT_EQ(sink.begun, 1);
  EXPECT_TRUE(same(sink.rows, wide));
  EXPECT_TRUE(sink.all_rows());
}

// Converting one of our own icons: every size is there, so nothing is
// scaled and no rows are read. The largest (PNG, 256) is both put and, for
// a sink asking for a size it lacks, delivered.
TEST(IcoSelection, AnIconWithEverySizeGivesNoRows) {
  std::vector<ico_image> images;
  std::vector<rgba_picture> pictures;
  for (uint32_t s : icon_sizes) {
    pictures.push_back(make_pattern(s, s, true));
    images.push_back(s >= 256 ? png_image(pictures.back()) : dib_image(pictures.back()));
  }
  const std::vector<uint8_t> ico = make_ico(images);
  recording_sink sink(icon_sizes);
  ASSERT_FALSE(decode_ico(ico, sink));
  EXPECT_EQ(sink.begun, 0);
  for (size_t i = 0; i < icon_sizes.size(); ++i) EXPECT_TRUE(same(sink.squares[i], pictures[i]));

  recording_sink also_24({256, 24});
  ASSERT_FALSE(decode_ico(ico, also_24));
  EXPECT_TRUE(same(also_24.squares[0], pictures[0]));
  EXPECT_EQ(also_24.squares[1].width, 0u);
  EXPECT_EQ(also_24.begun, 1);
  EXPECT_TRUE(same(also_24.rows, pictures[0]));
}

struct largest_case {
  const char* name;
  std::vector<ico_image> images;
  size_t expected;  // the entry whose picture comes out
};

void PrintTo(const largest_case& c, std::ostream* os) { *os << c.name; }

class IcoLargest : public testing::TestWithParam<largest_case> {};

// A sink that asks for no sizes (a decoded picture) gets the largest entry
// alone: by area, then depth, then the first.
TEST_P(IcoLargest, IsTheOnePictureOfASinkThatAsksForNoSizes) {
  const largest_case& c = GetParam();
  rgba_picture got;
  const error e = decode_image(make_ico(c.images), got);
  ASSERT_FALSE(e) << error_text(e);
  rgba_picture want;
  ASSERT_FALSE(decode_image(c.images[c.expected].data, want));
  EXPECT_TRUE(same(got, want));
}

INSTANTIATE_TEST_SUITE_P(Table, IcoLargest,
                         testing::Values(largest_case{"ByArea",
                                                      {png_image(make_pattern(60, 60, false)),
                                                       png_image(make_pattern(100, 40, true)),
                                                       png_image(make_pattern(16, 16, true))},
                                                      1},
                                         largest_case{"ThenByDepth",
                                                      {grey_png_image(64, 20),
                                                       png_image(make_pattern(64, 64, true)),
                                                       grey_png_image(64, 40)},
                                                      1},
                                         largest_case{"ThenTheFirst",
                                                      {png_image(solid(64, 64, 1, 2, 3)),
                                                       png_image(solid(64, 64, 4, 5, 6))},
                                                      0},
                                         largest_case{"Png512BeyondWhatTheDirectorySays",
                                                      {png_image(make_pattern(256, 256, true)),
                                                       png_image(make_pattern(512, 512, true)),
                                                       png_image(make_pattern(48, 48, true))},
                                                      1}),
                         [](const auto& p) { return std::string(p.param.name); });

// The directory's sizes and depths are not read: the entry's own header
// says what it holds, and a cursor's hotspot stands where an icon's planes
// and bit count do.
TEST(IcoSelection, SizesAndDepthsComeFromTheEntriesThemselves) {
  const rgba_picture p32 = make_pattern(32, 32, true);
  const rgba_picture p16 = checkerboard(16, 0xff);
  for (bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "cursor" : "icon");
    ico_image lying32 = png_image(p32);
    lying32.width = lying32.height = 16;  // says 16, holds 32
    lying32.planes = 7;
    lying32.bits = 9;
    ico_image p16_entry = dib_image(p16);
    p16_entry.width = p16_entry.height = 0;  // says 256
    p16_entry.planes = 3;
    p16_entry.bits = 1;
    recording_sink sink({16, 32, 256});
    const error e = decode_ico(make_ico({lying32, p16_entry}, cursor), sink);
    ASSERT_FALSE(e) << error_text(e);
    EXPECT_TRUE(same(sink.squares[0], p16));
    EXPECT_TRUE(same(sink.squares[1], p32));
    EXPECT_EQ(sink.squares[2].width, 0u);
    EXPECT_TRUE(same(sink.rows, p32));
  }
}

// DIB entries of every depth icons use, put as drawn. Below 32 bits the
// AND mask is the transparency: a masked pixel comes out transparent.
TEST(IcoSelection, DibEntriesOfEveryDepth) {
  rgba_picture two = checkerboard(16, 0xff);
  rgba_picture sixteen = solid(32, 32, 0, 0, 0);
  for (size_t i = 0; i < sixteen.pixels.size(); i += 4) {
    const size_t px = i / 4;
    const size_t colour = (px + px / 32) % 16;
    sixteen.pixels[i] = uint8_t(colour * 17);
    sixteen.pixels[i + 1] = uint8_t(255 - colour * 17);
    sixteen.pixels[i + 2] = uint8_t(colour % 3 * 100);
  }
  rgba_picture many = solid(48, 48, 0, 0, 0);
  for (size_t i = 0; i < many.pixels.size(); i += 4) {
    const size_t colour = i / 4 * 7 % 200;
    many.pixels[i] = uint8_t(colour);
    many.pixels[i + 1] = uint8_t(colour * 3);
    many.pixels[i + 2] = 7;
  }
  rgba_picture photo = make_pattern(64, 64, false);
  rgba_picture holed = make_pattern(128, 128, true);
  // A transparent corner in the 24-bit one, for its mask.
  for (uint32_t y = 0; y < 5; ++y) {
    for (uint32_t x = 0; x < 9; ++x) photo.pixels[(size_t{y} * 64 + x) * 4 + 3] = 0;
  }
  const std::vector<uint8_t> ico =
      make_ico({dib_image(two, 1), dib_image(sixteen, 4), dib_image(many, 8), dib_image(photo, 24),
                dib_image(holed, 32)});
  recording_sink sink({16, 32, 48, 64, 128});
  const error e = decode_ico(ico, sink);
  ASSERT_FALSE(e) << error_text(e);
  EXPECT_EQ(sink.begun, 0);
  EXPECT_TRUE(same(sink.squares[0], two));
  EXPECT_TRUE(same(sink.squares[1], sixteen));
  EXPECT_TRUE(same(sink.squares[2], many));
  EXPECT_TRUE(same(sink.squares[4], holed));
  const rgba_picture& got = sink.squares[3];
  ASSERT_EQ(got.width, 64u);
  for (size_t i = 0; i < photo.pixels.size(); i += 4) {
    ASSERT_EQ(got.pixels[i + 3], photo.pixels[i + 3]) << "pixel " << i / 4;
    if (photo.pixels[i + 3] == 0) continue;  // the colour under the mask is not shown
    ASSERT_EQ(std::memcmp(&got.pixels[i], &photo.pixels[i], 3), 0) << "pixel " << i / 4;
  }
}

// A directory of 65,535 entries that all share one PNG's bytes: each is
// read on its own, the first of equals wins, and it costs one decode.
TEST(IcoSelection, SixtyFiveThousandEntriesSharingOneImage) {
  const rgba_picture p = checkerboard(16, 0xff);
  const std::vector<uint8_t> png = make_png(p);
  std::vector<uint8_t> ico = make_ico({{png, 16, 16}});
  set_le16(ico, 4, 65535);
  const size_t directory = 6 + 16 * size_t{65535};
  std::vector<uint8_t> big(ico.begin(), ico.begin() + 6);
  for (size_t i = 0; i < 65535; ++i) {
    big.insert(big.end(), ico.begin() + 6, ico.begin() + 22);
    set_le32(big, offset_at(i), uint32_t(directory));
  }
  big.insert(big.end(), png.begin(), png.end());
  recording_sink sink(icon_sizes);
  const error e = decode_ico(big, sink);
  ASSERT_FALSE(e) << error_text(e);
  EXPECT_TRUE(same(sink.squares[1], p));
  EXPECT_TRUE(same(sink.rows, p));
}

// ---- Hostile and broken files -------------------------------------------

struct hostile_case {
  const char* name;
  std::vector<uint8_t> file;
  error_code code;     // ok: decoded
  std::string detail;  // the message's detail; for ok, empty
  uint32_t width = 0;  // for ok: the picture that comes out
  uint32_t height = 0;
};

void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> one_png_icon(uint32_t side = 16) {
  return make_ico({png_image(make_pattern(side, side, true))});
}

template <class F>
std::vector<uint8_t> changed(std::vector<uint8_t> file, F change) {
  change(file);
  return file;
}

std::vector<hostile_case> hostile_cases() {
  const std::string limit = " pixels (the limit is 1024 megapixels)";
  const std::string over_budget =
      " pixels: reading it would hold 1173 MiB (the most a conversion may hold is 1024 MiB)";
  const std::vector<uint8_t> two =
      make_ico({png_image(make_pattern(16, 16, true)), png_image(make_pattern(32, 32, true))});
  const std::vector<uint8_t> three =
      make_ico({png_image(make_pattern(16, 16, true)), png_image(make_pattern(32, 32, true)),
                dib_image(make_pattern(8, 8, true))});
  const std::vector<uint8_t> bomb = png_by_hand(8000, 8000, 8, 6, 400000);
  std::vector<uint8_t> bad_crc = make_png(make_pattern(32, 32, true));
  bad_crc[8 + 25 + 10] ^= 1;  // inside IDAT's data
  const std::vector<uint8_t> jpeg = make_jpeg(make_pattern(16, 16, false), 90, false);
  const uint32_t jpeg_header = uint32_t(jpeg[0]) | uint32_t(jpeg[1]) << 8 |
                               uint32_t(jpeg[2]) << 16 | uint32_t(jpeg[3]) << 24;
  return {
      {"NoEntries",
       {0, 0, 1, 0, 0, 0},
       error_code::damaged_image,
       "ICO: the directory holds no entries"},
      {"NoEntriesButData", changed(one_png_icon(), [](auto& f) { set_le16(f, 4, 0); }),
       error_code::damaged_image, "ICO: the directory holds no entries"},
      {"SixtyFiveThousandEntriesInAFewBytes",
       changed(one_png_icon(), [](auto& f) { set_le16(f, 4, 65535); }), error_code::damaged_image,
       "ICO: the directory of 65535 entries needs 1048566 bytes, the file has " +
           std::to_string(one_png_icon().size())},
      {"DirectoryCutShort", std::vector<uint8_t>(two.begin(), two.begin() + 30),
       error_code::damaged_image,
       "ICO: the directory of 2 entries needs 38 bytes, the file has 30"},
      {"EveryOffsetOutside",
       changed(three,
               [](auto& f) {
                 for (size_t i = 0; i < 3; ++i) set_le32(f, offset_at(i), uint32_t(f.size()));
               }),
       error_code::damaged_image, "ICO: no entry of the 3 in the directory lies within the file"},
      {"TheOneEntryOutside",
       changed(one_png_icon(), [](auto& f) { set_le32(f, offset_at(0), 0x7fffffff); }),
       error_code::damaged_image, "ICO: the directory's one entry lies outside the file"},
      {"ByteCountRunsPastTheEnd",
       changed(one_png_icon(),
               [](auto& f) { set_le32(f, byte_count_at(0), uint32_t(f.size() - 22 + 1)); }),
       error_code::damaged_image, "ICO: the directory's one entry lies outside the file"},
      {"OffsetAndCountWrapAround",
       changed(one_png_icon(),
               [](auto& f) {
                 set_le32(f, offset_at(0), 0xfffffff0);
                 set_le32(f, byte_count_at(0), 0x20);
               }),
       error_code::damaged_image, "ICO: the directory's one entry lies outside the file"},
      {"EntryInsideTheDirectory",
       changed(one_png_icon(), [](auto& f) { set_le32(f, offset_at(0), 0); }),
       error_code::damaged_image, "ICO: the directory's one entry lies outside the file"},
      {"CursorEntryOutside",
       changed(make_ico({png_image(make_pattern(16, 16, true))}, true),
               [](auto& f) { set_le32(f, offset_at(0), 1000); }),
       error_code::damaged_image, "CUR: the directory's one entry lies outside the file"},
      {"EntriesOutsideAreLeftOut",
       changed(three,
               [](auto& f) {
                 set_le32(f, offset_at(1), 0xffffff00);
                 set_le32(f, byte_count_at(2), 0xffff);
               }),
       error_code::ok, "", 16, 16},
      {"OverlappingEntries",
       changed(two,
               [](auto& f) {
                 // The second entry takes the first's bytes and runs on into
                 // its own: still the first's PNG.
                 set_le32(f, byte_count_at(1), uint32_t(f.size() - data_at(f, 0)));
                 set_le32(f, offset_at(1), uint32_t(data_at(f, 0)));
               }),
       error_code::ok, "", 16, 16},
      {"EmptyEntry", changed(one_png_icon(), [](auto& f) { set_le32(f, byte_count_at(0), 0); }),
       error_code::damaged_image, "ICO: entry 1: the entry has no bytes"},
      {"PngCutInsideIhdr",
       changed(one_png_icon(), [](auto& f) { set_le32(f, byte_count_at(0), 20); }),
       error_code::damaged_image, "ICO: entry 1: PNG: the entry is cut short inside IHDR"},
      {"PngFirstChunkNotIhdr", changed(one_png_icon(), [](auto& f) { f[22 + 12] = 'X'; }),
       error_code::damaged_image, "ICO: entry 1: PNG: the first chunk is not IHDR"},
      {"PngImpossibleDepth", make_ico({{png_by_hand(16, 16, 4, 2), 16, 16}}),
       error_code::damaged_image,
       "ICO: entry 1: PNG: colour type 2 at bit depth 4 is not a PNG picture"},
      {"HugePngEntry", make_ico({{png_by_hand(100000, 100000), 0, 0}}),
       error_code::picture_too_large, "ICO: entry 1: 100000x100000" + limit},
      {"HugePngEntryBesideASoundOne",
       make_ico({{png_by_hand(100000, 100000), 0, 0}, png_image(make_pattern(24, 24, true))}),
       error_code::ok, "", 24, 24},
      {"ZeroWidthPngEntry", make_ico({{png_by_hand(0, 16), 0, 16}}), error_code::empty_picture,
       "ICO: entry 1: 0x16 pixels"},
      {"PngBombEntry", make_ico({{bomb, 0, 0}}), error_code::damaged_image,
       "ICO: entry 1: PNG: 8000x8000 pixels need 256008000 bytes of image data, more than a file "
       "of " +
           std::to_string(bomb.size()) + " bytes can hold"},
      {"ByteCountCutsThePng",
       changed(one_png_icon(),
               [](auto& f) { set_le32(f, byte_count_at(0), uint32_t(f.size() - 22 - 20)); }),
       error_code::damaged_image, "ICO: entry 1: PNG: the file is cut short inside chunk IDAT"},
      {"IconInsideAnEntry", make_ico({{one_png_icon(), 16, 16}}), error_code::unsupported_image,
       "ICO: entry 1: a DIB header of 65536 bytes is not read"},
      {"JpegEntryIsNotReadAsJpeg", make_ico({{jpeg, 16, 16}}), error_code::unsupported_image,
       "ICO: entry 1: a DIB header of " + std::to_string(jpeg_header) + " bytes is not read"},
      {"DibOverTheLimits",
       changed(make_ico({dib_image(make_pattern(8, 8, true))}),
               [](auto& f) { set_le32(f, 22 + 4, 50000000); }),
       error_code::picture_too_large, "ICO: entry 1: 50000000x8" + over_budget},
      {"DibCutShort",
       changed(make_ico({dib_image(make_pattern(16, 16, true), 24)}),
               [](auto& f) {
                 f.resize(f.size() - 16 * 4 - 16 * 48 / 2);
                 set_le32(f, byte_count_at(0), uint32_t(f.size() - 22));
               }),
       error_code::damaged_image,
       "ICO: entry 1: the entry is cut short: 16x16 pixels at 24 bits need 808 bytes with the "
       "header and palette, the entry has 424"},
      {"ChosenEntryBroken", make_ico({png_image(make_pattern(16, 16, true)), {bad_crc, 32, 32}}),
       error_code::damaged_image, "ICO: entry 2: PNG: CRC mismatch in chunk IDAT"},
  };
}

class IcoHostile : public testing::TestWithParam<hostile_case> {};

// Through decode_image() as the tool reads a file, to a picture and to a
// sink that asks for the icon's sizes: the same outcome.
TEST_P(IcoHostile, HasItsOutcome) {
  const hostile_case& c = GetParam();
  rgba_picture picture;
  const error e = decode_image(c.file, picture);
  EXPECT_EQ(e.code, c.code) << error_text(e);
  EXPECT_EQ(e.detail, c.detail);
  if (c.code == error_code::ok) {
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
  }
  recording_sink sink(icon_sizes);
  const error s = decode_image(c.file, sink);
  EXPECT_EQ(s.code, c.code) << error_text(s);
  EXPECT_EQ(s.detail, c.detail);
}

INSTANTIATE_TEST_SUITE_P(Table, IcoHostile, testing::ValuesIn(hostile_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Recognition ---------------------------------------------------------

TEST(IcoRecognition, ByTheHeader) {
  const struct {
    std::vector<uint8_t> start;
    image_format format;
  } cases[] = {
      {{0, 0, 1, 0, 1, 0}, image_format::ico},
      {{0, 0, 1, 0, 0, 0}, image_format::ico},  // refused as an icon of no entries
      {{0, 0, 2, 0, 1, 0}, image_format::ico},
      {{0, 0, 1, 0, 0xff, 0xff}, image_format::ico},
      {{0, 0, 1, 0, 1}, image_format::unknown},
      {{0, 0, 3, 0, 1, 0}, image_format::unknown},
      {{1, 0, 1, 0, 1, 0}, image_format::unknown},
      // A cursor of no entries that is an uncompressed true-colour TGA: no
      // ID, no colour map, 16 x 16 at 24 bits; and one that is not (a colour
      // map's length but no colour map).
      {{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 16, 0, 24, 0}, image_format::tga},
      {{0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 16, 0, 16, 0, 24, 0}, image_format::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identify_format(c.start), c.format) << testing::PrintToString(c.start);
  }
}

}  // namespace
}  // namespace iconmill::test
