// The table of formats: each format's files are taken by its own row and by
// no other, and this build decodes with a row's decoder exactly where the
// row says it does.

#include "image/decode/formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "raster_fixtures.h"
#include "tiff_fixtures.h"

namespace iconmill {
namespace {

using namespace iconmill::test;

using namespace std::string_view_literals;

// Builds the byte vector from a string_view, so a `""sv` literal keeps its embedded NUL bytes; a
// plain `const char*` would stop at the first NUL.
std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// An ISO base media file's start: an ftyp box of the major brand `major`
// and the compatible brands `compatible`.
std::vector<uint8_t> ftyp(std::string_view major, std::vector<std::string_view> compatible) {
  // The box's 32-bit big-endian size covers 16 bytes of its own (size, type, major brand, minor
  // version) plus 4 bytes per compatible brand; for example, two brands give 24. Only the low byte
  // is written after three zeros, so the size must stay under 256. Every brand must be exactly
  // four characters, which is why "crx " keeps its trailing space.
  std::string box = std::string(3, '\0') + char(16 + 4 * compatible.size()) + "ftyp";
  box += major;
  box += std::string(4, '\0');  // minor version
  for (std::string_view brand : compatible) box += brand;
  return bytes_of(box);
}

// One row of the parameterised test. `name` becomes the test's name suffix. `make` builds the file
// anew for each test; the captureless lambdas below convert to this function pointer.
struct sample {
  const char* name;
  image_format format;
  std::vector<uint8_t> (*make)();
};

// Several rows expect the same format, such as Svg and Svgz, Ico and Cur, or the PostScript
// family. Each file must still be taken by exactly one table row.
const sample samples[] = {
    {"Png", image_format::png, [] { return make_png(make_pattern(3, 2, true)); }},
    {"Jpeg", image_format::jpeg, [] { return make_jpeg(make_pattern(8, 8, false), 90, false); }},
    {"Gif", image_format::gif,
     [] {
       return make_gif(gif_spec{.global_palette = {{0, 0, 0}, {255, 255, 255}}});
     }},
    {"WebpLossless", image_format::webp, [] { return make_webp(make_pattern(4, 4, true), true); }},
    {"Svg", image_format::svg,
     [] { return bytes_of("<?xml version=\"1.0\"?>\n<svg width=\"4\" height=\"4\"/>"); }},
    {"Svgz", image_format::svg, [] { return make_gzip("<svg width=\"4\" height=\"4\"/>"); }},
    {"Ico", image_format::ico,
     [] {
       return make_ico({{make_png(make_pattern(16, 16, true)), 16, 16}});
     }},
    {"Cur", image_format::ico,
     [] {
       return make_ico({{make_png(make_pattern(16, 16, true)), 16, 16}}, true);
     }},
    {"Icns", image_format::icns,
     [] {
       return make_icns({{"icp4", make_png(make_pattern(16, 16, true))}});
     }},
    {"Bmp", image_format::bmp, [] { return make_bmp(make_pattern(3, 2, true), true); }},
    {"TiffLittleEndian", image_format::tiff,
     [] {
       return make_tiff(tiff_spec{.values = {1, 2, 3}});
     }},
    {"BigTiffBigEndian", image_format::tiff,
     [] {
       return make_tiff(tiff_spec{.big_endian = true, .bigtiff = true, .values = {1, 2, 3}});
     }},
    {"Psd", image_format::psd, [] { return bytes_of(std::string_view("8BPS\0\1\0\0", 8)); }},
    {"Psb", image_format::psd, [] { return bytes_of(std::string_view("8BPS\0\2\0\0", 8)); }},
    {"Avif", image_format::avif,
     [] {
       return ftyp("avif", {"mif1", "miaf"});
     }},
    {"AvifAmongCompatible", image_format::avif,
     [] {
       // The major brand is the generic mif1 and avif appears only among the compatible brands,
       // yet the file is still expected as AVIF. HeifGeneric, with mif1 alone, is expected as
       // HEIF.
       return ftyp("mif1", {"mif1", "avif"});
     }},
    {"Heic", image_format::heif,
     [] {
       return ftyp("heic", {"mif1", "heic"});
     }},
    {"HeifGeneric", image_format::heif, [] { return ftyp("mif1", {"mif1"}); }},
    {"Qoi", image_format::qoi, [] { return make_qoi(make_pattern(3, 2, true), 4); }},
    {"PlainPbm", image_format::pnm, [] { return make_pnm(make_pattern(3, 2, false), 1, 1); }},
    {"RawPpm16", image_format::pnm, [] { return make_pnm(make_pattern(3, 2, false), 6, 65535); }},
    {"Pam", image_format::pnm, [] { return make_pam(make_pattern(3, 2, true), "RGB_ALPHA", 255); }},
    {"TgaTrueColour", image_format::tga, [] { return make_tga(make_pattern(3, 2, true), {}); }},
    {"TgaMappedRle", image_format::tga,
     [] { return make_tga(make_pattern(3, 2, false), {.type = 9, .depth = 8, .map_bits = 16}); }},
    {"TgaGreyBottomUp", image_format::tga,
     [] {
       return make_tga(make_pattern(3, 2, false), {.type = 3, .depth = 8, .top_down = false});
     }},
    {"Xcf", image_format::xcf, [] { return bytes_of("gimp xcf v011\0\0\0\0\x10"sv); }},
    {"PostScript", image_format::postscript,
     [] { return bytes_of("%!PS-Adobe-3.0\n%%Pages: 1\n"sv); }},
    {"Eps", image_format::eps,
     [] { return bytes_of("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n"sv); }},
    {"DosEps", image_format::eps, [] { return bytes_of("\xc5\xd0\xd3\xc6\x1e\0\0\0"sv); }},
    {"Illustrator", image_format::illustrator,
     [] {
       // A PostScript header whose Creator line names Illustrator must go to the illustrator row
       // and not to postscript or eps. IllustratorEps checks the same with an EPSF header and CR
       // line ends.
       return bytes_of("%!PS-Adobe-3.0 \n%%Creator: Adobe Illustrator(R) 8.0\n%%For: someone\n"sv);
     }},
    {"IllustratorEps", image_format::illustrator,
     [] { return bytes_of("%!PS-Adobe-3.1 EPSF-3.0\r%%Creator: Adobe Illustrator(TM) 5.0\r"sv); }},
    {"Pcx", image_format::pcx, [] { return bytes_of("\x0a\x05\x01\x08\0\0\0\0\x0f\0\x0f\0"sv); }},
    {"Cr3", image_format::cr3,
     [] {
       return ftyp("crx ", {"crx ", "isom"});
     }},
    {"Crw", image_format::crw, [] { return bytes_of("II\x1a\0\0\0HEAPCCDR\0\0\x01\0"sv); }},
    {"Raf", image_format::raf, [] { return bytes_of("FUJIFILMCCD-RAW 0201FF383501"sv); }},
    {"Orf", image_format::orf, [] { return bytes_of("IIRO\x08\0\0\0"sv); }},
    {"OrfBigEndian", image_format::orf, [] { return bytes_of("MMOR\0\0\0\x08"sv); }},
    {"Rw2", image_format::rw2, [] { return bytes_of("IIU\0\x18\0\0\0"sv); }},
};

class FormatTable : public testing::TestWithParam<sample> {};

TEST_P(FormatTable, OneRowTakesTheFileAndItIsItsFormats) {
  const std::vector<uint8_t> file = GetParam().make();
  std::vector<image_format> takers;
  for (const format_row& row : formats()) {
    // Each row sees at most format_sniff_bytes of the file. std::min keeps first() inside the span
    // when the file is shorter, as the 8-byte Psd files are.
    if (row.recognise(std::span(file).first(std::min(file.size(), format_sniff_bytes)))) {
      takers.push_back(row.id);
    }
  }
  // SVG's row is asked last, so it may take any markup; no file of the
  // others' is markup or gzip.
  ASSERT_EQ(takers.size(), 1u);
  // Exactly one row accepted the file, so its id must be the expected format. identify_format,
  // given the whole file, must agree with it.
  EXPECT_EQ(takers[0], GetParam().format);
  EXPECT_EQ(identify_format(file), GetParam().format);
}

// Test names come from sample.name, so names must be unique and contain only letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Samples, FormatTable, testing::ValuesIn(samples),
                         [](const testing::TestParamInfo<sample>& p) { return p.param.name; });

TEST(FormatTable, ThisBuildDecodesWhereItsRowSaysAndHandsTheRestToTheSystem) {
  for (const format_row& row : formats()) {
    SCOPED_TRACE(row.name);
    // A row that refuses by name has no build that reads it, no decoder and no system codec.
    if (row.refusal) {
      EXPECT_EQ(row.builds, 0u) << "refused by name, read by no build";
      EXPECT_EQ(row.decode, nullptr);
      EXPECT_EQ(row.system_codec, nullptr);
    } else if (row.builds & this_build) {
      EXPECT_NE(row.decode, nullptr);
    } else if (row.system_codec) {
      EXPECT_EQ(row.decode, nullptr) << "the system's codecs never see it";
    } else {
      EXPECT_NE(row.decode, nullptr) << "a format this build refuses is told apart to say so";
    }
    // A decode_file routine is allowed only on a row that also has decode.
    EXPECT_TRUE(!row.decode_file || row.decode) << "read as decoded, but not decoded";
  }
}

TEST(FormatTable, RowsRefusingByNameComeLastAndSayWhatToDo) {
  // Holds whether the previous row refused; once one row refuses, every later row must refuse too.
  bool refusing = false;
  for (const format_row& row : formats()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(!refusing || row.refusal) << "a row that reads after one that refuses";
    refusing = row.refusal != nullptr;
    if (!row.refusal) continue;
    // The refusal text must contain ": not read" and the row's own name.
    const std::string text = row.refusal;
    EXPECT_NE(text.find(": not read"), std::string::npos) << text;
    EXPECT_NE(text.find(row.name), std::string::npos) << text;
  }
}

TEST(FormatTable, EveryFormatOfTheRefusalsListIsARowOfThisBuild) {
  const std::string text = formats_read_text();
  for (const format_row& row : formats()) {
    // A row's name must appear in formats_read_text() exactly when this build reads the row.
    const bool listed = text.find(row.name) != std::string::npos;
    EXPECT_EQ(listed, (row.builds & this_build) != 0) << row.name << " in \"" << text << "\"";
  }
}

}  // namespace
}  // namespace iconmill
