// The real binary, run as a user runs it: exit status, standard error, and
// the files that exist afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cli_support.h"
#include "fixtures.h"
#include "raster_fixtures.h"
#include "run_process.h"
#include "temp_dir.h"
#include "tiff_fixtures.h"

namespace iconmill::test {
namespace {

namespace fs = std::filesystem;

std::string missing_line(const std::string& arg) {
  return "iconmill: " + arg + ": cannot open the file: No such file or directory\n";
}

// The same for an argument that looks like an option: with the reminder.
std::string option_like_line(const std::string& arg) {
  return "iconmill: " + arg +
         ": cannot open the file: No such file or directory (iconmill has no options, every "
         "argument is a picture to convert; see iconmill(1))\n";
}

// A file name of `length` bytes: `ending` after as many "a" as it takes.
std::string name_of_length(std::size_t length, const std::string& ending) {
  return std::string(length - ending.size(), 'a') + ending;
}

// Names that the system cannot hold: over 255 bytes in one component, the
// limit of Linux file systems and so of Wine, whose names live on them; and
// over 255 characters, Windows' own. Windows reports them as files not found
// or invalid names; iconmill says "File name too long" on both systems.
const std::string name_252 = name_of_length(252, ".png");  // its icon's name has 256
const std::string name_256 = name_of_length(256, ".png");
// 134 characters in 264 bytes: too long where names are bytes.
const std::string name_264_bytes = [] {
  std::string name;
  for (int i = 0; i < 130; ++i) name += "\xc3\xa9";
  return name + ".png";
}();

std::string too_long_line(const std::string& arg, const std::string& what) {
  return "iconmill: " + arg + ": " + what + ": File name too long\n";
}

struct cli_case {
  const char* name;
  std::vector<std::string> inputs;  // files made before the run, as valid PNGs
  std::vector<std::string> args;
  int status;
  std::string err;
  std::set<std::string> files_after;  // the whole directory afterwards
};

void PrintTo(const cli_case& c, std::ostream* os) { *os << c.name; }

class Cli : public ::testing::TestWithParam<cli_case> {};

TEST_P(Cli, ArgumentsBecomeIconPathsAndFailuresAreReported) {
  const cli_case& c = GetParam();
  temp_dir dir;
  for (const std::string& input : c.inputs) write_file(dir / input, sample_png());
  const process_result r = run_iconmill(c.args, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(listing(dir.path()), c.files_after);
  for (const std::string& f : c.files_after) {
    if (f.ends_with(".ico") && !std::count(c.inputs.begin(), c.inputs.end(), f)) {
      EXPECT_TRUE(is_icon_with_every_size(dir / f)) << f;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Cli,
    ::testing::Values(
        cli_case{"NoArguments", {"photo.png"}, {}, 0, "", {"photo.png"}},
        cli_case{"NamesKeepEverythingAndGainIco",
                 {"photo.png", "photo", "art/sub/photo.PNG"},
                 {"photo.png", "photo", "art/sub/photo.PNG"},
                 0,
                 "",
                 {"photo.png", "photo.png.ico", "photo", "photo.ico", "art/", "art/sub/",
                  "art/sub/photo.PNG", "art/sub/photo.PNG.ico"}},
        cli_case{"DashedArgumentsAreFiles",
                 {"-h", "--help"},
                 {"-h", "--help"},
                 0,
                 "",
                 {"-h", "-h.ico", "--help", "--help.ico"}},
        cli_case{"DashedArgumentsThatAreNoFilesGetAReminder",
                 {"-x.png", "after.png"},
                 {"--help", "-h", "--version", "-o", "--", "-x.png", "nothing.png", "after.png"},
                 1,
                 option_like_line("--help") + option_like_line("-h") +
                     option_like_line("--version") + option_like_line("-o") +
                     option_like_line("--") + missing_line("nothing.png"),
                 {"-x.png", "-x.png.ico", "after.png", "after.png.ico"}},
        cli_case{"DashedNameOfADirectoryFailsWithoutAReminder",
                 {"-d/x.png"},
                 {"-d"},
                 1,
                 "iconmill: -d: not a regular file: it is a directory\n",
                 {"-d/", "-d/x.png"}},
        // Not standard input: a file of that name, like any other argument.
        cli_case{"LoneDashIsAFile", {"-"}, {"-"}, 0, "", {"-", "-.ico"}},
        cli_case{"LoneDashThatIsNoFile", {}, {"-"}, 1, missing_line("-"), {}},
        cli_case{"MissingMiddleFileOfThree",
                 {"a.png", "c.png"},
                 {"a.png", "b.png", "c.png"},
                 1,
                 missing_line("b.png"),
                 {"a.png", "a.png.ico", "c.png", "c.png.ico"}},
        cli_case{"SameArgumentTwice", {"a.png"}, {"a.png", "a.png"}, 0, "", {"a.png", "a.png.ico"}},
        cli_case{"InputNamedIco", {"app.ico"}, {"app.ico"}, 0, "", {"app.ico", "app.ico.ico"}},
        cli_case{"NamesInAnyScript",
                 {"café.png", "中文/图标.png", "emoji 😀.png"},
                 {"café.png", "中文/图标.png", "emoji 😀.png"},
                 0,
                 "",
                 {"café.png", "café.png.ico", "中文/", "中文/图标.png", "中文/图标.png.ico",
                  "emoji 😀.png", "emoji 😀.png.ico"}},
        cli_case{"IconNameTooLong",
                 {name_252},
                 {name_252},
                 1,
                 too_long_line(name_252, "cannot write the icon: " + name_252 + ".ico"),
                 {name_252}},
        cli_case{"InputNameTooLong",
                 {},
                 {name_256},
                 1,
                 too_long_line(name_256, "cannot open the file"),
                 {}},
        cli_case{"InputNameTooLongInBytes",
                 {},
                 {name_264_bytes},
                 1,
                 too_long_line(name_264_bytes, "cannot open the file"),
                 {}},
        cli_case{"EmptyArgument",
                 {"a.png"},
                 {"", "a.png"},
                 1,
                 missing_line(""),
                 {"a.png", "a.png.ico"}}),
    [](const auto& p) { return std::string(p.param.name); });

// The order shows in what each argument finds at its turn: the icon of an
// earlier argument is there (and converts, as an icon), that of a later one
// is not yet; and the failures' lines come in the arguments' order, which is
// neither the names' sorted order nor its reverse.
TEST(Cli, FilesAreConvertedInArgumentOrder) {
  temp_dir dir;
  for (const char* name : {"a.png", "b.png"}) write_file(dir / name, sample_png());
  const process_result r = run_iconmill({"c-missing.png", "b.png", "b.png.ico", "e-missing.png",
                                         "a.png.ico", "a.png", "d-missing.png"},
                                        {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, missing_line("c-missing.png") + missing_line("e-missing.png") +
                       missing_line("a.png.ico") + missing_line("d-missing.png"));
  EXPECT_EQ(listing(dir.path()),
            (std::set<std::string>{"a.png", "a.png.ico", "b.png", "b.png.ico", "b.png.ico.ico"}));
  for (const char* icon : {"a.png.ico", "b.png.ico", "b.png.ico.ico"}) {
    EXPECT_TRUE(is_icon_with_every_size(dir / icon)) << icon;
  }
}

// Two runs at once on one standard error, as with xargs -P: every line must
// reach it whole. A line written apart from its newline is split by the
// other process's lines about once in twenty.
TEST(Cli, LinesOfRunsSideBySideStayWhole) {
  if (windows_build)
    GTEST_SKIP() << "two Wine processes on one pipe say nothing of a Windows console";
  temp_dir dir;
  const int files = 2000;
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) names.push_back("missing-" + std::to_string(i) + ".png");
  // sh -c 'SCRIPT' sh COMMAND...: the command line, launcher included, is "$@".
  std::vector<std::string> args = {"-c", "\"$@\" & \"$@\" & wait", "sh"};
  for (std::string& word : command(names)) args.push_back(std::move(word));
  const process_result r = run_process("/bin/sh", args, {.cwd = dir.path().string()});
  ASSERT_EQ(r.exit_status, 0) << "the shell's wait";
  std::istringstream lines(r.err);
  int whole = 0;
  for (std::string line; std::getline(lines, line);) {
    const bool ok = line.starts_with("iconmill: missing-") &&
                    line.ends_with(".png: cannot open the file: No such file or directory") &&
                    std::count(line.begin(), line.end(), ':') == 3;
    EXPECT_TRUE(ok) << line;
    if (!ok) break;
    ++whole;
  }
  EXPECT_EQ(whole, 2 * files);
}

struct failure_case {
  const char* name;
  std::string content;  // of x.png
  std::string err;
  // Where the Windows build words it otherwise (it reads other formats): the
  // start of its line.
  std::string windows_err = {};
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class CliFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(CliFailure, BadInputLeavesAnEarlierIconAsItWas) {
  const failure_case& c = GetParam();
  temp_dir dir;
  write_file(dir / "x.png", c.content);
  write_file(dir / "x.png.ico", "earlier icon");
  const process_result r = run_iconmill({"x.png"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  if (windows_build && !c.windows_err.empty()) {
    EXPECT_TRUE(r.err.starts_with("iconmill: x.png: " + c.windows_err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  } else {
    EXPECT_EQ(r.err, "iconmill: x.png: " + c.err + "\n");
  }
  EXPECT_EQ(read_file(dir / "x.png.ico"), "earlier icon");
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"x.png", "x.png.ico"}));
}

std::string truncated_png() {
  const std::vector<uint8_t> png = sample_png();
  return std::string(png.begin(), png.begin() + long(png.size() / 2));
}

// Large enough that the decoder reads it in several buffers, cut in the scan.
std::string truncated_jpeg() {
  const std::vector<uint8_t> jpeg =
      test::make_jpeg(test::make_pattern(1200, 900, false), 95, false);
  return std::string(jpeg.begin(), jpeg.begin() + long(jpeg.size() * 2 / 3));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliFailure,
    ::testing::Values(
        failure_case{"TextFile", "just some words\n",
                     "not an image in a supported format: PNG, JPEG, GIF, WebP, SVG, SVGZ, PDF, "
                     "AI, ICO, CUR, ICNS, BMP, TIFF, PSD, PSB, AVIF, HEIF, HEIC, JPEG XL, JPEG "
                     "2000, QOI, PNM, PAM and TGA are read",
                     "not an image in a supported format: PNG, JPEG, GIF, WebP, SVG, SVGZ, ICO, "
                     "CUR, ICNS, BMP, TIFF, PSD, PSB, QOI, PNM, PAM and TGA are read, and what "
                     "Windows' own codecs (WIC) read"},
        failure_case{"EmptyFile", "", "not an image in a supported format: the file is empty"},
        failure_case{"HeaderOnlyPdf", "%PDF-1.7\n",
                     "damaged image: PDF: no document can be read from the file",
                     "unsupported image: PDF: not read by the Windows build; export it as SVG or "
                     "PNG"},
        failure_case{"TruncatedPng", truncated_png(),
                     "damaged image: PNG: the file is cut short inside chunk IDAT"},
        failure_case{"TruncatedJpeg", truncated_jpeg(),
                     "damaged image: JPEG: Premature end of JPEG file (after 592 of 900 rows)"}),
    [](const auto& p) { return std::string(p.param.name); });

// A large JPEG is decoded at 1/2, 1/4 or 1/8 by the DCT, through
// libjpeg-turbo's reduced-size inverse DCTs, upsampling and colour
// conversion, which have SIMD versions on x86-64 and arm64: those must give
// the icon that the plain C code gives (JSIMD_FORCENONE turns the SIMD
// off), on every processor the suite runs the tool on.
TEST(CliJpegScaling, SimdAndPlainCodeGiveTheSameIcon) {
  temp_dir dir;
  std::vector<std::string> names;
  // Longer sides for each scaling (the longer side kept at least 512 px).
  for (uint32_t width : {1100u, 2100u, 4200u}) {
    rgba_picture p;
    p.width = width;
    p.height = width * 2 / 3;
    p.pixels.resize(size_t{p.width} * p.height * 4);
    uint32_t state = width;
    for (size_t i = 0; i < p.pixels.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      const uint32_t x = uint32_t(i / 4 % p.width);
      p.pixels[i] = i % 4 == 3 ? 255 : uint8_t((x / 8 + (state >> 28)) & 0xff);
    }
    for (bool grey : {false, true}) {
      for (bool progressive : {false, true}) {
        if (grey && progressive) continue;
        const std::string name = std::to_string(width) + (grey ? "-grey" : "") +
                                 (progressive ? "-progressive" : "") + ".jpg";
        write_file(dir / name, make_jpeg(p, 90, grey, progressive));
        names.push_back(name);
      }
    }
  }
  std::vector<std::string> plain = {"JSIMD_FORCENONE=1"};
  const std::vector<std::string> tool = command(names);
  plain.insert(plain.end(), tool.begin(), tool.end());
  const process_result simd = run_iconmill(names, {.cwd = dir.path().string()});
  ASSERT_EQ(simd.exit_status, 0) << simd.err;
  std::vector<std::string> with_simd;
  for (const std::string& n : names) with_simd.push_back(read_file(dir / (n + ".ico")));
  const process_result without = run_process("/usr/bin/env", plain, {.cwd = dir.path().string()});
  ASSERT_EQ(without.exit_status, 0) << without.err;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(read_file(dir / (names[i] + ".ico")) == with_simd[i]) << names[i];
  }
}

TEST(CliWrite, GoodInputReplacesAnEarlierIcon) {
  temp_dir dir;
  write_file(dir / "x.png", sample_png());
  write_file(dir / "x.png.ico", "earlier icon");
  const process_result r = run_iconmill({"x.png"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(is_icon_with_every_size(dir / "x.png.ico"));
}

TEST(CliWrite, LinkAtTheIconPathIsReplacedNotFollowed) {
  temp_dir dir;
  write_file(dir / "x.png", sample_png());
  write_file(dir / "target", "not to be touched");
  fs::create_symlink("target", dir / "x.png.ico");
  const process_result r = run_iconmill({"x.png"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(fs::is_symlink(dir / "x.png.ico"));
  EXPECT_TRUE(is_icon_with_every_size(dir / "x.png.ico"));
  EXPECT_EQ(read_file(dir / "target"), "not to be touched");
}

TEST(CliWrite, WriteFailingPartWayKeepsTheEarlierIconAndNoTemporaryFile) {
  if (windows_build) GTEST_SKIP() << "RLIMIT_FSIZE is a POSIX facility";
  temp_dir dir;
  write_file(dir / "x.png", sample_png(300));
  write_file(dir / "x.png.ico", "earlier icon");
  const process_result r =
      run_iconmill({"x.png"}, {.cwd = dir.path().string(), .file_size_limit = 4096});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "iconmill: x.png: cannot write the icon: x.png.ico: File too large\n");
  EXPECT_EQ(read_file(dir / "x.png.ico"), "earlier icon");
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"x.png", "x.png.ico"}));
}

TEST(CliWrite, DirectoryAtTheIconPathIsReported) {
  temp_dir dir;
  write_file(dir / "x.png", sample_png());
  write_file(dir / "x.png.ico/inside", "kept");
  const process_result r = run_iconmill({"x.png"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "iconmill: x.png: cannot write the icon: x.png.ico: Is a directory\n");
  EXPECT_EQ(listing(dir.path()),
            (std::set<std::string>{"x.png", "x.png.ico/", "x.png.ico/inside"}));
}

TEST(CliWrite, UnwritableOutputDirectoryIsReported) {
  if (windows_build) GTEST_SKIP() << "/proc/self/fd is a Linux facility";
  // /proc/self/fd/N reads the file open on descriptor N, but no file can be
  // created in /proc/self/fd, not even by root.
  temp_dir dir;
  write_file(dir / "x.png", sample_png());
  const int fd = open((dir / "x.png").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string arg = "/proc/self/fd/" + std::to_string(fd);
  const process_result r = run_iconmill({arg}, {.pass_fd = fd});
  close(fd);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.err.starts_with("iconmill: " + arg + ": cannot write the icon: " + arg + ".ico: "))
      << r.err;
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"x.png"}));
}

// A BMP gives the icon that the same picture gives as a PNG: both decode to
// the same RGBA, opaque at 24 bits and with its alpha at 32 under a V5
// header's alpha mask. A 32-bit BI_RGB file holding the alpha in its fourth
// bytes gives the icon of the opaque picture, on both builds (Windows' own
// BMP codec ignores those bytes too).
TEST(CliInput, BmpConvertsAsThePngOfItsPicture) {
  temp_dir dir;
  const rgba_picture photo = make_pattern(45, 30, false);
  const rgba_picture art = make_pattern(30, 45, true);
  rgba_picture opaque_art = art;
  for (size_t i = 3; i < opaque_art.pixels.size(); i += 4) opaque_art.pixels[i] = 255;
  write_file(dir / "photo.bmp", make_bmp(photo, false));
  write_file(dir / "photo.png", make_png(photo));
  write_file(dir / "art.bmp", make_bmp(art, true));
  write_file(dir / "art.png", make_png(art));
  write_file(dir / "art-rgb32.bmp", make_bmp_rgb32(art));
  write_file(dir / "opaque-art.png", make_png(opaque_art));
  const process_result r = run_iconmill(
      {"photo.bmp", "photo.png", "art.bmp", "art.png", "art-rgb32.bmp", "opaque-art.png"},
      {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(is_icon_with_every_size(dir / "photo.bmp.ico"));
  EXPECT_TRUE(read_file(dir / "photo.bmp.ico") == read_file(dir / "photo.png.ico"));
  EXPECT_TRUE(read_file(dir / "art.bmp.ico") == read_file(dir / "art.png.ico"));
  EXPECT_TRUE(read_file(dir / "art-rgb32.bmp.ico") == read_file(dir / "opaque-art.png.ico"));
}

// A TIFF with unassociated alpha (here tiled and LZW-compressed) gives the
// icon that the same picture gives as a PNG; a broken one beside it gets our
// one line and nothing of libtiff's.
TEST(CliInput, TiffConvertsAsThePngOfItsPicture) {
  temp_dir dir;
  const rgba_picture art = make_pattern(45, 30, true);
  tiff_spec s;
  s.width = art.width;
  s.height = art.height;
  s.samples = 4;
  s.extra = {2};  // unassociated alpha
  s.tile_width = s.tile_height = 16;
  s.compression = 5;  // LZW
  s.predictor = 2;
  s.values.assign(art.pixels.begin(), art.pixels.end());
  std::vector<uint8_t> tiff = make_tiff(s);
  write_file(dir / "art.tif", tiff);
  write_file(dir / "art.png", make_png(art));
  tiff.resize(tiff.size() / 2);  // the directory is at the end
  write_file(dir / "cut.tif", tiff);
  const process_result r =
      run_iconmill({"art.tif", "cut.tif", "art.png"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  if (windows_build) {  // the imaging component words its own reasons
    EXPECT_TRUE(r.err.starts_with("iconmill: cut.tif: ")) << r.err;
  } else {
    EXPECT_EQ(r.err, "iconmill: cut.tif: damaged image: TIFF: Can not read TIFF directory count\n");
  }
  EXPECT_TRUE(is_icon_with_every_size(dir / "art.tif.ico"));
  EXPECT_TRUE(read_file(dir / "art.tif.ico") == read_file(dir / "art.png.ico"));
  EXPECT_EQ(listing(dir.path()),
            (std::set<std::string>{"art.tif", "art.tif.ico", "cut.tif", "art.png", "art.png.ico"}));
}

// QOI, PNM, PAM and TGA files (RLE and bottom-up among them) give the icon
// that the same picture gives as a PNG, on both builds: our own decoders.
TEST(CliInput, QoiPnmAndTgaConvertAsThePngOfTheirPicture) {
  temp_dir dir;
  const rgba_picture art = make_pattern(45, 30, true);
  rgba_picture opaque = art;
  for (size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
  write_file(dir / "art.png", make_png(art));
  write_file(dir / "opaque.png", make_png(opaque));
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"art.qoi", make_qoi(art, 4)},
      {"opaque.qoi", make_qoi(opaque, 3)},
      {"opaque.ppm", make_pnm(opaque, 6, 255)},
      {"opaque-plain.ppm", make_pnm(opaque, 3, 255)},
      {"art.pam", make_pam(art, "RGB_ALPHA", 255)},
      {"art.tga", make_tga(art, {})},
      {"art-rle-bottom-up.tga", make_tga(art, {.type = 10, .top_down = false})},
      {"opaque.tga", make_tga(opaque, {.depth = 24, .top_down = false})},
  };
  std::vector<std::string> args = {"art.png", "opaque.png"};
  for (const auto& [name, bytes] : cases) {
    write_file(dir / name, bytes);
    args.push_back(name);
  }
  const process_result r = run_iconmill(args, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string png = std::string(name).starts_with("art") ? "art.png" : "opaque.png";
    EXPECT_TRUE(is_icon_with_every_size(dir / (std::string(name) + ".ico")));
    EXPECT_TRUE(read_file(dir / (std::string(name) + ".ico")) == read_file(dir / (png + ".ico")));
  }
}

// A known format that is not read is refused in its own words, one line,
// nothing written; the files after it convert.
TEST(CliInput, KnownFormatsNotReadAreRefusedByName) {
  temp_dir dir;
  const struct {
    const char* name;
    std::string bytes;
    const char* line;
  } cases[] = {
      {"photo.xcf", std::string("gimp xcf v011\0\0\0\0\x10", 18),
       "a GIMP image (XCF): not read; export it as PNG"},
      {"logo.ai", "%!PS-Adobe-3.0\n%%Creator: Adobe Illustrator(R) 8.0\n",
       "an Adobe Illustrator file of the old, PostScript AI kind: not read; save it with \"Create "
       "PDF Compatible File\" ticked, or export it as SVG or PNG"},
      {"figure.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n",
       "an Encapsulated PostScript file (EPS): not read, as it needs a PostScript interpreter; "
       "export it as SVG or PNG"},
      {"page.ps", "%!PS\nshowpage\n",
       "a PostScript document: not read, as it needs a PostScript interpreter; convert it to PNG"},
      {"old.pcx", std::string("\x0a\x05\x01\x08\0\0\0\0", 8),
       "a PC Paintbrush image (PCX): not read; convert it to PNG"},
      {"shot.raf", "FUJIFILMCCD-RAW 0201FF383501",
       "a camera raw photo (Fujifilm RAF): not read; export it as JPEG or PNG from a raw editor"},
  };
  std::vector<std::string> args;
  std::string want;
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    args.push_back(c.name);
    want += std::string("iconmill: ") + c.name + ": " + c.line + "\n";
  }
  write_file(dir / "after.png", sample_png());
  args.push_back("after.png");
  const process_result r = run_iconmill(args, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, want);
  EXPECT_TRUE(is_icon_with_every_size(dir / "after.png.ico"));
  std::set<std::string> files = {"after.png", "after.png.ico"};
  for (const auto& c : cases) files.insert(c.name);
  EXPECT_EQ(listing(dir.path()), files);
}

TEST(CliInput, DirectoryAndFifoAreRefusedWithoutWaiting) {
  temp_dir dir;
  fs::create_directory(dir / "folder.png");
  ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  const process_result r = run_iconmill({"folder.png", "pipe.png"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "iconmill: folder.png: not a regular file: it is a directory\n"
            "iconmill: pipe.png: not a regular file: " +
                std::string(windows_build ? "it is a device or a pipe" : "it is a FIFO") + "\n");
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"folder.png/", "pipe.png"}));
}

TEST(CliSignal, InterruptLeavesCompleteIconsAndNoTemporaryFile) {
  // Windows has no signals; Ctrl+C arrives as a console control event, which
  // Wine does not raise for a program without a console of its own.
  if (windows_build) GTEST_SKIP() << "interrupts reach Windows programs as console events";
  // A long batch of different files, stopped at a few different moments:
  // the icons made before the signal are those of the first files, each the
  // same bytes as a run that is not interrupted makes, and no temporary file
  // is left wherever the signal landed.
  temp_dir dir;
  std::vector<std::string> args;
  for (int i = 0; i < 30; ++i) {
    args.push_back("big" + std::to_string(10 + i) + ".png");
    write_file(dir / args.back(), sample_png(uint32_t(1200 + i)));
  }
  temp_dir reference;
  for (const std::string& a : {args.front(), args[14], args.back()}) {
    fs::copy_file(dir.path() / a, reference.path() / a);
  }
  ASSERT_EQ(run_iconmill({args.front(), args[14], args.back()}, {.cwd = reference.path().string()})
                .exit_status,
            0);
  const std::set<std::string> inputs(args.begin(), args.end());
  // The signal is timed by the run's own progress, not by the clock, so that
  // a fast machine cannot finish the batch first: it is sent a few
  // milliseconds after the icon of file `after` appears, which lands it
  // somewhere in reading, scaling or writing a later file.
  struct moment {
    size_t after;
    int extra_ms;
    int sig;
  };
  for (const moment m : {moment{0, 0, SIGINT}, moment{2, 4, SIGTERM}, moment{6, 9, SIGINT},
                         moment{13, 2, SIGTERM}, moment{21, 15, SIGINT}}) {
    SCOPED_TRACE("signal " + std::to_string(m.extra_ms) + " ms after icon " +
                 std::to_string(m.after));
    for (const std::string& f : listing(dir.path())) {
      if (!inputs.count(f)) fs::remove(dir / f);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGINT, SIG_DFL);  // a background test runner may have left it ignored
      signal(SIGTERM, SIG_DFL);
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      std::vector<std::string> line = command(args);
      std::vector<char*> argv;
      for (auto& a : line) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(dir / (args[m.after] + ".ico"))) {
      int early = 0;
      if (waitpid(pid, &early, WNOHANG) == pid) {
        FAIL() << "the run ended (status " << early << ") before the icon of " << args[m.after];
      }
      if (std::chrono::steady_clock::now() > give_up) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "the icon of " << args[m.after] << " never appeared";
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(m.extra_ms));
    kill(pid, m.sig);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run should end by the signal";
    // The icons present: those of the first `done` files, nothing else.
    size_t done = 0;
    while (done < args.size() && fs::exists(dir / (args[done] + ".ico"))) ++done;
    std::set<std::string> allowed = inputs;
    for (size_t k = 0; k < done; ++k) allowed.insert(args[k] + ".ico");
    for (const std::string& f : listing(dir.path())) {
      EXPECT_TRUE(allowed.count(f)) << "left behind: " << f;
    }
    for (size_t k = 0; k < done; ++k) {
      EXPECT_TRUE(is_icon_with_every_size(dir / (args[k] + ".ico"))) << args[k];
    }
    for (const std::string& a : {args.front(), args[14], args.back()}) {
      if (fs::exists(dir / (a + ".ico"))) {
        EXPECT_TRUE(read_file(dir / (a + ".ico")) == read_file(reference / (a + ".ico"))) << a;
      }
    }
  }
}

}  // namespace
}  // namespace iconmill::test
