// Icons and cursors as input, end to end: the real binary on icons it wrote
// itself and on icons and cursors made by icoutils' icotool, and on macOS
// icons made by Pillow, by libicns' png2icns and by hand; every entry of the
// result read back by icotool (-x, each entry as a PNG file) and libspng,
// and each macOS icon's entries by Pillow or libicns' icns2png, so that
// neither side of a comparison is read by our own code.

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli_support.h"
#include "fixtures.h"
#include "image/ico/icon_layout.h"
#include "temp_dir.h"

namespace iconmill::test {
namespace {

namespace fs = std::filesystem;

const std::string icotool = "/usr/bin/icotool";

// A PNG file's pixels as 8-bit RGBA, by libspng.
rgba_picture read_png(const std::string& path) {
  const std::string bytes = read_file(path);
  rgba_picture p;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    p = {ihdr.width, ihdr.height, pixel_buffer(size)};
    if (spng_decode_image(ctx, p.pixels.data(), size, SPNG_FMT_RGBA8, 0) != 0) p = {};
  }
  spng_ctx_free(ctx);
  EXPECT_NE(p.width, 0u) << "libspng cannot read " << path;
  return p;
}

// Every entry of an icon or cursor in directory order, as icotool extracts
// it: "NAME_INDEX_WxHxBITS.png" for each.
std::vector<rgba_picture> entries(const std::string& ico) {
  temp_dir out;
  const process_result r = run_process(icotool, {"-x", "-o", out.path().string(), ico});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::map<int, std::string> by_index;
  for (const auto& f : fs::directory_iterator(out.path())) {
    const std::string name = f.path().filename().string();
    const std::string stem = fs::path(ico).filename().stem().string();
    const size_t at = name.find('_', stem.size());
    by_index[std::stoi(name.substr(at + 1))] = f.path().string();
  }
  std::vector<rgba_picture> pictures;
  for (const auto& [index, path] : by_index) pictures.push_back(read_png(path));
  return pictures;
}

// The entry of each size in an icon.
std::map<uint32_t, rgba_picture> entries_by_size(const std::string& ico) {
  std::map<uint32_t, rgba_picture> by_size;
  for (rgba_picture& p : entries(ico)) {
    EXPECT_EQ(p.width, p.height);
    by_size[p.width] = std::move(p);
  }
  return by_size;
}

// The same picture; the colour under a fully transparent pixel is not
// shown, and icotool writes and extracts it as 0, so it is not compared.
testing::AssertionResult same_picture(const rgba_picture& got, const rgba_picture& want) {
  if (got.width != want.width || got.height != want.height) {
    return testing::AssertionFailure() << "got " << got.width << "x" << got.height << ", expected "
                                       << want.width << "x" << want.height;
  }
  for (size_t i = 0; i < want.pixels.size(); i += 4) {
    const bool hidden = got.pixels[i + 3] == 0 && want.pixels[i + 3] == 0;
    if (!hidden && std::memcmp(&got.pixels[i], &want.pixels[i], 4) != 0) {
      return testing::AssertionFailure()
             << "pixel (" << i / 4 % want.width << ", " << i / 4 / want.width << "): got "
             << int(got.pixels[i]) << "," << int(got.pixels[i + 1]) << "," << int(got.pixels[i + 2])
             << "," << int(got.pixels[i + 3]) << ", expected " << int(want.pixels[i]) << ","
             << int(want.pixels[i + 1]) << "," << int(want.pixels[i + 2]) << ","
             << int(want.pixels[i + 3]);
    }
  }
  return testing::AssertionSuccess();
}

void convert(const temp_dir& dir, const std::vector<std::string>& names) {
  const process_result r = run_iconmill(names, {.cwd = dir.path().string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(r.err, "");
}

void make_with_icotool(const temp_dir& dir, const std::vector<std::string>& args) {
  const process_result r = run_process(icotool, args, {.cwd = dir.path().string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
}

rgba_picture solid(uint32_t side, uint32_t rgba) {
  rgba_picture p{side, side, pixel_buffer(size_t{side} * side * 4)};
  for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = uint8_t(rgba >> (24 - i % 4 * 8));
  return p;
}

void set_pixel(rgba_picture& p, uint32_t x, uint32_t y, uint32_t rgba) {
  for (int c = 0; c < 4; ++c)
    p.pixels[(size_t{y} * p.width + x) * 4 + c] = uint8_t(rgba >> (24 - 8 * c));
}

// One-pixel squares of two colours, which no scaled picture gives.
rgba_picture checkerboard(uint32_t side) {
  rgba_picture p = solid(side, 0x000000ff);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      if ((x + y) % 2) set_pixel(p, x, y, 0xffd020ff);
    }
  }
  return p;
}

// Thin lines of `colours` colours on a transparent ground, some pixels of it
// fully transparent: a picture drawn for its size.
rgba_picture lines(uint32_t side, uint32_t colours) {
  rgba_picture p = solid(side, 0);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      if (x % 3 == 0 || y % 5 == 1) {
        const uint32_t k = (x * 7 + y * 3) % colours;
        set_pixel(p, x, y,
                  (k * 67 % 256) << 24 | (255 - k * 13 % 256) << 16 | (k * 29 % 256) << 8 | 0xff);
      }
    }
  }
  return p;
}

void write_png(const temp_dir& dir, const std::string& name, const rgba_picture& p) {
  write_file(dir / name, make_png(p));
}

// ---- Round trip ------------------------------------------------------------

// Converting one of our own icons gives the same icon back: every entry of
// x.png.ico.ico holds the pixels of the same entry of x.png.ico, and since
// nothing is scaled the file is the same byte for byte.
TEST(CliIco, OurOwnIconConvertsToItself) {
  const struct {
    const char* name;
    rgba_picture picture;
  } inputs[] = {
      {"pattern.png", make_pattern(300, 200, true)},
      {"small.png", checkerboard(7)},
      {"large.png", make_pattern(1000, 1000, true)},
      {"opaque.png", make_pattern(256, 256, false)},
  };
  temp_dir dir;
  std::vector<std::string> first, second;
  for (const auto& in : inputs) {
    write_png(dir, in.name, in.picture);
    first.push_back(in.name);
    second.push_back(std::string(in.name) + ".ico");
  }
  convert(dir, first);
  convert(dir, second);
  for (const std::string& icon : second) {
    SCOPED_TRACE(icon);
    const std::vector<rgba_picture> before = entries(dir / icon);
    const std::vector<rgba_picture> after = entries(dir / (icon + ".ico"));
    ASSERT_EQ(before.size(), sizes.size());
    ASSERT_EQ(after.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(before[i].width, sizes[i]);
      EXPECT_TRUE(before[i].pixels == after[i].pixels && before[i].width == after[i].width)
          << "entry " << i + 1;
    }
    EXPECT_EQ(read_file(dir / icon), read_file(dir / (icon + ".ico")));
  }
}

// ---- Icons and cursors made by others -------------------------------------

// The sizes an icon holds come through as drawn; the others are scaled from
// its largest entry, as that picture alone would be.
TEST(CliIco, HandDrawnSizesSurviveAndTheRestIsScaledFromTheLargest) {
  temp_dir dir;
  const rgba_picture a16 = checkerboard(16), a32 = lines(32, 40), b48 = lines(48, 200);
  rgba_picture big = make_pattern(96, 96, true);
  write_png(dir, "a16.png", a16);
  write_png(dir, "a32.png", a32);
  write_png(dir, "b48.png", b48);
  write_png(dir, "big.png", big);
  make_with_icotool(dir, {"-c", "-o", "in.ico", "a16.png", "a32.png", "b48.png", "big.png"});
  convert(dir, {"in.ico", "big.png"});
  std::map<uint32_t, rgba_picture> got = entries_by_size(dir / "in.ico.ico");
  std::map<uint32_t, rgba_picture> alone = entries_by_size(dir / "big.png.ico");
  ASSERT_EQ(got.size(), sizes.size());
  EXPECT_TRUE(same_picture(got[16], a16));
  EXPECT_TRUE(same_picture(got[32], a32));
  EXPECT_TRUE(same_picture(got[48], b48));
  for (uint32_t s : {64u, 128u, 256u}) {
    EXPECT_TRUE(same_picture(got[s], alone[s])) << s << " px";
  }
  // The scaled 16 px would be no checkerboard.
  EXPECT_FALSE(same_picture(alone[16], a16));
}

// DIB entries at 1, 4, 8 and 24 bits (icotool takes the smallest depth that
// holds the picture), whose transparency is their AND mask, and at 32 bits.
TEST(CliIco, DibEntriesOfEveryDepth) {
  temp_dir dir;
  const std::vector<std::pair<std::string, rgba_picture>> pictures = {
      {"two.png", checkerboard(16)},   // 1 bit
      {"sixteen.png", lines(32, 15)},  // 4 bits: 15 colours and the transparent ground
      {"many.png", lines(48, 200)},    // 8 bits
      {"photo.png",
       [] {  // 24 bits: more colours, a mask
         rgba_picture p = make_pattern(64, 64, false);
         for (uint32_t y = 40; y < 64; ++y) set_pixel(p, 63 - y, y, 0);
         return p;
       }()},
      {"alpha.png", make_pattern(128, 128, true)},  // 32 bits
  };
  std::vector<std::string> args = {"-c", "-o", "depths.ico"};
  for (const auto& [name, p] : pictures) {
    write_png(dir, name, p);
    args.push_back(name);
  }
  make_with_icotool(dir, args);
  const process_result listed = run_process(icotool, {"-l", dir / "depths.ico"});
  for (const char* depth : {"=1 ", "=4 ", "=8 ", "=24 ", "=32 "}) {
    EXPECT_NE(listed.out.find(std::string("--bit-depth") + depth), std::string::npos)
        << depth << " in " << listed.out;
  }
  convert(dir, {"depths.ico"});
  std::map<uint32_t, rgba_picture> got = entries_by_size(dir / "depths.ico.ico");
  for (const auto& [name, p] : pictures) {
    EXPECT_TRUE(same_picture(got[p.width], p)) << name;
  }
}

// A cursor: its hotspot stands where an icon's planes and depth do, and
// changes nothing.
TEST(CliIco, CursorConverts) {
  temp_dir dir;
  const rgba_picture arrow = lines(32, 9), large = lines(48, 30);
  write_png(dir, "arrow.png", arrow);
  write_png(dir, "large.png", large);
  make_with_icotool(dir, {"-c", "--cursor", "-X", "3", "-Y", "30", "arrow.png", "-X", "4", "-Y",
                          "45", "large.png", "-o", "arrow.cur"});
  const process_result listed = run_process(icotool, {"-l", dir / "arrow.cur"});
  EXPECT_NE(listed.out.find("--hotspot-x=4 --hotspot-y=45"), std::string::npos) << listed.out;
  convert(dir, {"arrow.cur", "large.png"});
  std::map<uint32_t, rgba_picture> got = entries_by_size(dir / "arrow.cur.ico");
  std::map<uint32_t, rgba_picture> alone = entries_by_size(dir / "large.png.ico");
  ASSERT_EQ(got.size(), sizes.size());
  for (uint32_t s : sizes) {
    EXPECT_TRUE(same_picture(got[s], s == 32 ? arrow : alone[s])) << s << " px";
  }
}

// A PNG entry larger than the directory can say (its bytes give 0, "256 or
// more"): the largest, from which every size it lacks is scaled.
TEST(CliIco, Png512Entry) {
  temp_dir dir;
  const rgba_picture a16 = checkerboard(16);
  write_png(dir, "a16.png", a16);
  write_png(dir, "p512.png", make_pattern(512, 512, true));
  make_with_icotool(dir, {"-c", "-o", "x.ico", "a16.png", "-r", "p512.png"});
  convert(dir, {"x.ico", "p512.png"});
  std::map<uint32_t, rgba_picture> got = entries_by_size(dir / "x.ico.ico");
  std::map<uint32_t, rgba_picture> alone = entries_by_size(dir / "p512.png.ico");
  ASSERT_EQ(got.size(), sizes.size());
  for (uint32_t s : sizes) {
    EXPECT_TRUE(same_picture(got[s], s == 16 ? a16 : alone[s])) << s << " px";
  }
}

// ---- macOS icons (ICNS) ---------------------------------------------------

const std::string python = "/usr/bin/python3";

// Runs a Python program with Pillow on `args`.
void run_pillow(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", "from PIL import Image\nimport sys\n" + program};
  all.insert(all.end(), args.begin(), args.end());
  const process_result r = run_process(python, all);
  ASSERT_EQ(r.exit_status, 0) << r.err;
}

// The entry of `side` px of a macOS icon as Pillow reads it (of two, the
// one Pillow counts as drawn at twice a smaller size).
rgba_picture pillow_icns_entry(const temp_dir& dir, const std::string& icns, uint32_t side) {
  const std::string out = dir / ("pillow-" + std::to_string(side) + ".png");
  run_pillow(
      "im = Image.open(sys.argv[1])\n"
      "side = int(sys.argv[2])\n"
      "held = sorted(t for t in im.info['sizes'] if t[0] * t[2] == side)\n"
      "im.icns.getimage(held[-1]).convert('RGBA').save(sys.argv[3])\n",
      {icns, std::to_string(side), out});
  return read_png(out);
}

// Pillow's macOS icons hold PNG entries of 32 to 1024 px, the 32 and 64 given
// as drawn: each size they hold comes through as Pillow reads it, pixel for
// pixel; 16 and 48 are scaled from the 1024.
TEST(CliIcns, PillowsIconsKeepTheirSizesAsDrawn) {
  temp_dir dir;
  const rgba_picture a32 = checkerboard(32), a64 = lines(64, 30);
  write_png(dir, "a32.png", a32);
  write_png(dir, "a64.png", a64);
  write_png(dir, "big.png", make_pattern(300, 300, true));
  run_pillow(
      "extra = [Image.open(p) for p in sys.argv[3:]]\n"
      "Image.open(sys.argv[1]).save(sys.argv[2], append_images=extra)\n",
      {dir / "big.png", dir / "in.icns", dir / "a32.png", dir / "a64.png"});
  convert(dir, {"in.icns"});
  std::map<uint32_t, rgba_picture> got = entries_by_size(dir / "in.icns.ico");
  ASSERT_EQ(got.size(), sizes.size());
  EXPECT_TRUE(same_picture(got[32], a32));
  EXPECT_TRUE(same_picture(got[64], a64));
  for (uint32_t s : {32u, 64u, 128u, 256u}) {
    EXPECT_TRUE(same_picture(got[s], pillow_icns_entry(dir, dir / "in.icns", s))) << s << " px";
  }
  EXPECT_FALSE(same_picture(got[16], checkerboard(16)));
}

// Hand-made: a drawn 16 px in run-length coded RGB with its mask, an opaque
// 48 px without one, a 128 px PNG. Pillow reads each as made, and the icon
// keeps each as drawn.
TEST(CliIcns, RunLengthCodedEntriesAndAPng) {
  temp_dir dir;
  rgba_picture a16 = checkerboard(16);
  for (uint32_t x = 0; x < 16; ++x) set_pixel(a16, x, 3, 0x20408000 | (x * 17));
  const rgba_picture b48 = [] {
    rgba_picture p = lines(48, 50);
    for (size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = 255;
    return p;
  }();
  const rgba_picture c128 = make_pattern(128, 128, true);
  write_file(dir / "mixed.icns", make_icns({{"is32", icns_rgb_rle(a16)},
                                            {"s8mk", icns_mask(a16)},
                                            {"ih32", icns_rgb_rle(b48)},
                                            {"ic07", make_png(c128)}}));
  EXPECT_TRUE(same_picture(pillow_icns_entry(dir, dir / "mixed.icns", 16), a16));
  EXPECT_TRUE(same_picture(pillow_icns_entry(dir, dir / "mixed.icns", 48), b48));
  convert(dir, {"mixed.icns"});
  std::map<uint32_t, rgba_picture> got = entries_by_size(dir / "mixed.icns.ico");
  ASSERT_EQ(got.size(), sizes.size());
  EXPECT_TRUE(same_picture(got[16], a16));
  EXPECT_TRUE(same_picture(got[48], b48));
  EXPECT_TRUE(same_picture(got[128], c128));
}

// libicns' png2icns writes run-length coded 16 and 128 px entries with their
// masks and a JPEG 2000 512 px one. The 16 and 128 come through as icns2png
// reads them; the 512, where this build reads JPEG 2000, gives the rest. A
// file of the 512 alone is refused, naming JPEG 2000, where it does not.
TEST(CliIcns, Png2icnsRunLengthAndJpeg2000Entries) {
  temp_dir dir;
  write_png(dir, "a16.png", checkerboard(16));
  write_png(dir, "c128.png", lines(128, 60));
  write_png(dir, "d512.png", make_pattern(512, 512, true));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"both.icns", "a16.png", "c128.png", "d512.png"}, {"jp2.icns", "d512.png"}}) {
    const process_result r = run_process("/usr/bin/png2icns", args, {.cwd = dir.path().string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  const process_result listed = run_process("/usr/bin/icns2png", {"-l", dir / "both.icns"});
  for (const char* type : {"'is32'", "'s8mk'", "'it32'", "'t8mk'", "'ic09'"}) {
    EXPECT_NE(listed.out.find(type), std::string::npos) << listed.out;
  }
  const process_result extracted =
      run_process("/usr/bin/icns2png", {"-x", "both.icns"}, {.cwd = dir.path().string()});
  ASSERT_EQ(extracted.exit_status, 0) << extracted.err;

  const process_result r = run_iconmill({"both.icns", "jp2.icns"}, {.cwd = dir.path().string()});
  std::map<uint32_t, rgba_picture> got = entries_by_size(dir / "both.icns.ico");
  ASSERT_EQ(got.size(), sizes.size());
  EXPECT_TRUE(same_picture(got[16], read_png(dir / "both_16x16x32.png")));
  EXPECT_TRUE(same_picture(got[128], read_png(dir / "both_128x128x32.png")));
  if (r.exit_status == 0) {
    EXPECT_TRUE(is_icon_with_every_size(dir / "jp2.icns.ico"));
  } else {
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("iconmill: jp2.icns: unsupported image: ICNS: its only icons are JPEG "
                          "2000: entry 'ic09': JPEG 2000",
                          0),
              0u)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "jp2.icns.ico"));
  }
}

}  // namespace
}  // namespace iconmill::test
