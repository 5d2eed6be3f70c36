// The ICNS reader: which entries it takes for which sizes, each kind of
// entry against the picture it was made from (PNG by libpng, the run-length
// coded ones by hand), JPEG 2000 entries this build may not read, and
// hostile containers. Pillow and libicns read our fixtures too, end to end
// (cli_icns_test.cc).

#include "image/icns/decode_icns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "image/decode/decode_image.h"
#include "image/jp2/decode_jp2.h"
#include "recording_sink.h"

namespace iconmill::test {
namespace {

const std::vector<uint32_t> icon_sizes = {256, 16, 32, 48, 64, 128};

rgba_picture opaque(rgba_picture p) {
  for (size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = 255;
  return p;
}

bool same(const rgba_picture& a, const rgba_picture& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

std::vector<uint8_t> prefixed(std::vector<uint8_t> data, size_t zeros) {
  data.insert(data.begin(), zeros, 0);
  return data;
}

// A bare JPEG 2000 codestream's SOC and SIZ of a picture of width x height,
// and nothing after: enough for its size to be read, not for decoding.
std::vector<uint8_t> jp2_codestream_header(uint32_t width, uint32_t height) {
  std::vector<uint8_t> d = {0xff, 0x4f, 0xff, 0x51, 0, 41, 0, 0};
  for (uint32_t v : {width, height, 0u, 0u}) {
    for (int i = 0; i < 4; ++i) d.push_back(uint8_t(v >> (24 - 8 * i)));
  }
  d.resize(d.size() + 20, 0);
  return d;
}

// ---- Choosing the entries ------------------------------------------------

// Every kind of entry, each put as drawn at its size; where several hold a
// size, PNG over ARGB over JPEG 2000 over masked RGB over RGB alone. 64 is
// not held: the largest entry gives the rows.
TEST(IcnsSelection, EveryKindPutAsDrawnAndTheLargestGivesTheRows) {
  const rgba_picture check16 = checkerboard(16, 0x80);
  const rgba_picture argb32 = make_pattern(32, 32, true);
  const rgba_picture rgb48 = opaque(make_pattern(48, 48, true));
  const rgba_picture png128 = make_pattern(128, 128, true);
  const rgba_picture png256 = make_pattern(256, 256, false);
  const rgba_picture other32 = solid(32, 32, 1, 2, 3);
  const std::vector<uint8_t> icns = make_icns({
      {"TOC ", {0, 0, 0, 0}},
      {"icnV", {0x42, 0x48, 0, 0}},
      {"ICN#", std::vector<uint8_t>(256, 0xff)},
      {"is32", icns_rgb_rle(check16)},
      {"s8mk", icns_mask(check16)},
      {"il32", icns_rgb_rle(other32)},
      {"l8mk", icns_mask(other32)},
      {"ic05", icns_argb(argb32)},
      {"ih32", icns_rgb_rle(rgb48)},  // no mask: opaque
      {"it32", prefixed(icns_rgb_rle(solid(128, 128, 9, 9, 9)), 4)},
      {"ic07", make_png(png128)},
      {"ic08", make_png(png256)},
      {"slct", make_icns({{"ic08", make_png(solid(256, 256, 1, 1, 1))}})},
  });
  recording_sink sink(icon_sizes);
  const error e = decode_icns(icns, sink);
  ASSERT_FALSE(e) << error_text(e);
  EXPECT_TRUE(same(sink.squares[0], png256));
  EXPECT_TRUE(same(sink.squares[1], check16));
  EXPECT_TRUE(same(sink.squares[2], argb32));
  EXPECT_TRUE(same(sink.squares[3], rgb48));
  EXPECT_EQ(sink.squares[4].width, 0u);
  EXPECT_TRUE(same(sink.squares[5], png128));
  EXPECT_EQ(sink.begun, 1);
  EXPECT_TRUE(same(sink.rows, png256));
}

// The largest entry by its pixels, whatever its type says; a run-length
// coded one gives the rows too, and a sink that asks for no sizes gets them
// alone.
TEST(IcnsSelection, TheLargestEntryByItsOwnPixels) {
  const rgba_picture big = make_pattern(128, 128, true);
  const rgba_picture small = checkerboard(16, 0x80);
  struct {
    const char* name;
    std::vector<icns_element> elements;
    rgba_picture rows;
  } cases[] = {
      {"an ic10 of 48 pixels",
       {{"ic10", make_png(make_pattern(48, 48, true))}, {"icp4", make_png(small)}},
       make_pattern(48, 48, true)},
      {"it32 and its mask",
       {{"t8mk", icns_mask(big)},
        {"it32", prefixed(icns_rgb_rle(big), 4)},
        {"is32", icns_rgb_rle(small)}},
       big},
      {"ARGB of 18 pixels",
       {{"icsb", icns_argb(make_pattern(18, 18, true))}},
       make_pattern(18, 18, true)},
      {"RGB stored plain",
       {{"is32",
         [&] {
           std::vector<uint8_t> rgb;
           for (size_t i = 0; i < small.pixels.size(); i += 4) {
             rgb.insert(rgb.end(), &small.pixels[i], &small.pixels[i + 3]);
           }
           return rgb;
         }()}},
       opaque(small)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> icns = make_icns(c.elements);
    recording_sink sink({256});
    ASSERT_FALSE(decode_icns(icns, sink));
    EXPECT_TRUE(same(sink.rows, c.rows));
    rgba_picture decoded;
    ASSERT_FALSE(decode_image(icns, decoded));
    EXPECT_TRUE(same(decoded, c.rows));
  }
}

// Every size held: nothing is scaled, no rows are read.
TEST(IcnsSelection, AFamilyWithEverySizeGivesNoRows) {
  std::vector<icns_element> elements;
  std::vector<rgba_picture> pictures;
  const char* types[] = {"ic08", "icp4", "icp5", "ih32", "icp6", "ic07"};
  for (size_t i = 0; i < icon_sizes.size(); ++i) {
    pictures.push_back(make_pattern(icon_sizes[i], icon_sizes[i], true));
    if (icon_sizes[i] == 48) {
      pictures.back() = opaque(pictures.back());
      elements.push_back({types[i], icns_rgb_rle(pictures.back())});
    } else {
      elements.push_back({types[i], make_png(pictures.back())});
    }
  }
  recording_sink sink(icon_sizes);
  ASSERT_FALSE(decode_icns(make_icns(elements), sink));
  EXPECT_EQ(sink.begun, 0);
  for (size_t i = 0; i < icon_sizes.size(); ++i) EXPECT_TRUE(same(sink.squares[i], pictures[i]));
}

// A JPEG 2000 entry is read where decode_jp2() reads it; where this build
// turns it down, the other entries stand in, and a file of nothing else is
// refused with the reason.
TEST(IcnsSelection, JpegTwoThousandEntriesThisBuildDoesNotRead) {
  const std::vector<uint8_t> jp2 = jp2_codestream_header(256, 256);
  rgba_picture probe;
  picture_sink probe_sink(probe);
  const error jp2_read = decode_jp2(jp2, probe_sink);
  if (jp2_read.code != error_code::unsupported_image) {
    GTEST_SKIP() << "this build reads JPEG 2000: " << error_text(jp2_read);
  }
  const rgba_picture png128 = make_pattern(128, 128, true);
  recording_sink sink(icon_sizes);
  ASSERT_FALSE(decode_icns(make_icns({{"ic08", jp2}, {"ic07", make_png(png128)}}), sink));
  EXPECT_EQ(sink.squares[0].width, 0u);
  EXPECT_TRUE(same(sink.squares[5], png128));
  EXPECT_TRUE(same(sink.rows, png128));

  recording_sink refused(icon_sizes);
  const error e =
      decode_icns(make_icns({{"ic08", jp2}, {"ic09", jp2_codestream_header(512, 512)}}), refused);
  EXPECT_EQ(e.code, error_code::unsupported_image);
  EXPECT_EQ(e.detail, "ICNS: its only icons are JPEG 2000: entry 'ic09': " + jp2_read.detail);
  EXPECT_EQ(refused.begun, 0);
}

// ---- Hostile and broken files -------------------------------------------

struct hostile_case {
  const char* name;
  std::vector<uint8_t> file;
  error_code code;     // ok: decoded
  std::string detail;  // the message's detail; for ok, empty
  uint32_t side = 0;   // for ok: the picture that comes out
};

void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

template <class F>
std::vector<uint8_t> changed(std::vector<uint8_t> file, F change) {
  change(file);
  return file;
}

void set_be32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) f.at(at + i) = uint8_t(v >> (24 - 8 * i));
}

std::vector<hostile_case> hostile_cases() {
  const rgba_picture p16 = make_pattern(16, 16, true);
  const std::vector<uint8_t> one = make_icns({{"icp4", make_png(p16)}});
  std::vector<uint8_t> bad_crc = make_png(make_pattern(32, 32, true));
  bad_crc[8 + 25 + 10] ^= 1;  // inside IDAT's data
  std::vector<uint8_t> rle = icns_rgb_rle(p16);
  std::vector<icns_element> many(1025, icns_element{"info", {}});
  return {
      {"CutInTheHeader",
       {'i', 'c', 'n', 's', 0, 0},
       error_code::damaged_image,
       "ICNS: the file is cut short inside its header"},
      {"LengthBeyondTheFile", changed(one, [](auto& f) { set_be32(f, 4, uint32_t(f.size() + 1)); }),
       error_code::damaged_image,
       "ICNS: the header gives a length of " + std::to_string(one.size() + 1) +
           " bytes, the file has " + std::to_string(one.size())},
      {"LengthShorterThanTheHeader", changed(one, [](auto& f) { set_be32(f, 4, 4); }),
       error_code::damaged_image,
       "ICNS: the header gives a length of 4 bytes, the file has " + std::to_string(one.size())},
      {"ElementRunsPastTheEnd", changed(one, [](auto& f) { set_be32(f, 12, 0xfffffff0); }),
       error_code::damaged_image,
       "ICNS: element 'icp4' at byte 8 gives a length of 4294967280 bytes, " +
           std::to_string(one.size() - 8) + " are left"},
      {"ElementShorterThanItsHeader", changed(one, [](auto& f) { set_be32(f, 12, 0); }),
       error_code::damaged_image,
       "ICNS: element 'icp4' at byte 8 gives a length of 0 bytes, " +
           std::to_string(one.size() - 8) + " are left"},
      {"CutInAnElementHeader",
       changed(one,
               [](auto& f) {
                 f.insert(f.end(), {'i', 'c', 0xfd, '\\'});
                 set_be32(f, 4, uint32_t(f.size()));
               }),
       error_code::damaged_image,
       "ICNS: the file is cut short inside the element header at byte " +
           std::to_string(one.size())},
      {"TypeOfNoPrintableBytes",
       changed(one,
               [](auto& f) {
                 set_be32(f, 8, 0xfdd92fa8);
                 set_be32(f, 12, 4);
               }),
       error_code::damaged_image,
       "ICNS: element '\\xFD\\xD9/\\xA8' at byte 8 gives a length of 4 bytes, " +
           std::to_string(one.size() - 8) + " are left"},
      {"TooManyElements", make_icns(many), error_code::damaged_image,
       "ICNS: more than 1024 elements"},
      {"NoElements", make_icns({}), error_code::damaged_image, "ICNS: the file holds no icon"},
      {"OnlyOneBitIcons", make_icns({{"ICN#", std::vector<uint8_t>(256)}}),
       error_code::unsupported_image,
       "ICNS: its only icons are of 1, 4 or 8 bits, which are not read"},
      {"ChosenPngBadCrc", make_icns({{"icp5", bad_crc}, {"icp4", make_png(p16)}}),
       error_code::damaged_image, "ICNS: entry 'icp5': PNG: CRC mismatch in chunk IDAT"},
      {"NonSquareIsLeftOut",
       make_icns({{"ic07", make_png(make_pattern(128, 64, true))}, {"icp4", make_png(p16)}}),
       error_code::ok, "", 16},
      {"OnlyNonSquare", make_icns({{"ic07", make_png(make_pattern(128, 64, true))}}),
       error_code::unsupported_image, "ICNS: entry 'ic07': 128x64 pixels, not square"},
      {"HugePng",
       make_icns({{"ic10", changed(make_png(p16),
                                   [](auto& f) {
                                     set_be32(f, 16, 100000);
                                     set_be32(f, 20, 100000);
                                   })}}),
       error_code::picture_too_large,
       "ICNS: entry 'ic10': 100000x100000 pixels (the limit is 1024 megapixels)"},
      {"NeitherPngNorJp2", make_icns({{"ic08", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}}),
       error_code::damaged_image, "ICNS: entry 'ic08': the data is neither PNG nor JPEG 2000"},
      {"It32WithoutItsZeros", make_icns({{"it32", icns_rgb_rle(make_pattern(128, 128, true))}}),
       error_code::damaged_image,
       "ICNS: entry 'it32': the data does not begin with four zero bytes"},
      {"RleEndsEarly", make_icns({{"is32", std::vector<uint8_t>(rle.begin(), rle.end() - 1)}}),
       error_code::damaged_image, "ICNS: entry 'is32': the blue channel's data ends early"},
      {"RleRunsPast", make_icns({{"is32", {0xff, 1, 0xff, 2}}}), error_code::damaged_image,
       "ICNS: entry 'is32': the red channel's data runs past its 256 pixels"},
      {"ArgbEndsEarly", make_icns({{"ic04", {'A', 'R', 'G', 'B', 0xff, 7}}}),
       error_code::damaged_image, "ICNS: entry 'ic04': the alpha channel's data ends early"},
      {"MaskTooShort", make_icns({{"is32", rle}, {"s8mk", std::vector<uint8_t>(100)}}),
       error_code::damaged_image,
       "ICNS: entry 'is32': its mask 's8mk' holds 100 bytes, 256 are needed"},
      {"TrailingBytesAfterTheFamily",
       [&] {
         std::vector<uint8_t> f = one;
         f.insert(f.end(), {'j', 'u', 'n', 'k'});
         return f;
       }(),
       error_code::ok, "", 16},
  };
}

class IcnsHostile : public testing::TestWithParam<hostile_case> {};

// Through decode_image() as the tool reads a file, to a picture and to a
// sink that asks for the icon's sizes: the same outcome.
TEST_P(IcnsHostile, HasItsOutcome) {
  const hostile_case& c = GetParam();
  rgba_picture picture;
  const error e = decode_image(c.file, picture);
  EXPECT_EQ(e.code, c.code) << error_text(e);
  EXPECT_EQ(e.detail, c.detail);
  if (c.code == error_code::ok) {
    EXPECT_EQ(picture.width, c.side);
    EXPECT_EQ(picture.height, c.side);
  }
  recording_sink sink(icon_sizes);
  const error s = decode_icns(c.file, sink);
  EXPECT_EQ(s.code, c.code);
  EXPECT_EQ(s.detail, c.detail);
}

INSTANTIATE_TEST_SUITE_P(Table, IcnsHostile, testing::ValuesIn(hostile_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace iconmill::test
