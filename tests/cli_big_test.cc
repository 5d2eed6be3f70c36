// Photos as large as cameras make them, made at test time and converted by
// the real binary, whose peak resident memory must stay within the memory
// budget (limits.h) and near what doc/design.md's table of memory says each
// way of reading holds. The files are written a row at a time, so that
// making them costs seconds and little memory of this process.

// jpeglib.h uses FILE and size_t without declaring them.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli_support.h"
#include "image/limits.h"
#include "temp_dir.h"

namespace iconmill::test {
namespace {

constexpr long mib = 1024;  // in KiB, as peak_rss_kib counts

// A row of a smooth picture with some detail, so that the codecs do real
// work and the files stay small: ramps across and down, and a fine ripple.
void pattern_row(uint32_t width, uint32_t y, unsigned channels, uint8_t* out) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t ripple = ((x ^ y) & 15) * 2;
    uint8_t* p = out + size_t{x} * channels;
    p[0] = uint8_t(x / 64 + ripple);
    if (channels > 1) p[1] = uint8_t(y / 48 + ripple);
    if (channels > 2) p[2] = uint8_t((x + y) / 96);
    if (channels > 3) p[3] = uint8_t(255 - ripple);
  }
}

void write_jpeg(const std::string& path, uint32_t width, uint32_t height, bool progressive) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, file);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);  // 4:2:0
  jpeg_set_quality(&c, 50, TRUE);
  c.dct_method = JDCT_IFAST;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t{width} * 3);
  while (c.next_scanline < height) {
    pattern_row(width, c.next_scanline, 3, row.data());
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(file);
}

void put_chunk(FILE* file, const char* type, const uint8_t* data, size_t size) {
  uint8_t head[8] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0, head + 4, 4);
  if (size) crc = crc32(crc, data, uInt(size));
  const uint8_t tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
  std::fwrite(head, 1, 8, file);
  if (size) std::fwrite(data, 1, size, file);
  std::fwrite(tail, 1, 4, file);
}

// 8-bit RGB (or RGBA), every row filtered with Up, deflated as it is made.
void write_png(const std::string& path, uint32_t width, uint32_t height, unsigned channels) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, file);
  const uint8_t ihdr[13] = {uint8_t(width >> 24),
                            uint8_t(width >> 16),
                            uint8_t(width >> 8),
                            uint8_t(width),
                            uint8_t(height >> 24),
                            uint8_t(height >> 16),
                            uint8_t(height >> 8),
                            uint8_t(height),
                            8,
                            uint8_t(channels == 4 ? 6 : 2),
                            0,
                            0,
                            0};
  put_chunk(file, "IHDR", ihdr, sizeof ihdr);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const size_t row_bytes = size_t{width} * channels;
  std::vector<uint8_t> row(row_bytes), prev(row_bytes), filtered(row_bytes + 1);
  std::vector<uint8_t> out(1 << 20);
  const auto drain = [&](int flush) {
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, flush);
      const size_t made = out.size() - z.avail_out;
      if (made) put_chunk(file, "IDAT", out.data(), made);
    } while (z.avail_out == 0);
  };
  for (uint32_t y = 0; y < height; ++y) {
    pattern_row(width, y, channels, row.data());
    filtered[0] = 2;  // Up
    for (size_t i = 0; i < row_bytes; ++i) filtered[i + 1] = uint8_t(row[i] - prev[i]);
    z.next_in = filtered.data();
    z.avail_in = uInt(filtered.size());
    drain(Z_NO_FLUSH);
    row.swap(prev);
  }
  drain(Z_FINISH);
  deflateEnd(&z);
  put_chunk(file, "IEND", nullptr, 0);
  std::fclose(file);
}

struct big_case {
  const char* name;
  void (*make)(const std::string& path);
  // What doc/design.md's memory table gives for it, at most, in MiB.
  long most_mib;
};

void PrintTo(const big_case& c, std::ostream* os) { *os << c.name; }

const big_case big_cases[] = {
    // 200 megapixels: its rows stream, at 1/8 by the DCT.
    {"jpeg_baseline_16320x12240", [](const std::string& p) { write_jpeg(p, 16320, 12240, false); },
     48},
    // Its coefficients, 1,875,000 blocks of 128 bytes: 229 MiB.
    {"jpeg_progressive_10000x8000", [](const std::string& p) { write_jpeg(p, 10000, 8000, true); },
     300},
    // 540 MB of image data, inflated as a stream.
    {"png_panorama_30000x6000", [](const std::string& p) { write_png(p, 30000, 6000, 3); }, 64},
};

class CliBig : public ::testing::TestWithParam<big_case> {};

TEST_P(CliBig, ConvertsWithinTheBudget) {
  const big_case& c = GetParam();
  temp_dir dir;
  const std::string name = std::string(c.name) + (c.name[0] == 'j' ? ".jpg" : ".png");
  c.make(dir / name);
  if (HasFatalFailure()) return;
  const process_result r = run_iconmill({name}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(is_icon_with_every_size(dir / (name + ".ico")));
  if (!sanitized && !windows_build) {
    EXPECT_LT(r.peak_rss_kib, long(memory_budget >> 10));
    EXPECT_LT(r.peak_rss_kib, c.most_mib * mib) << "peak " << r.peak_rss_kib / mib << " MiB";
  }
  std::printf("%s: peak %ld MiB\n", c.name, r.peak_rss_kib / mib);
}

INSTANTIATE_TEST_SUITE_P(Table, CliBig, ::testing::ValuesIn(big_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// A progressive file keeps every DCT coefficient: 20000 x 20000 pixels of
// 4:2:0 colour would hold 1144 MiB of them, which is refused from the
// header, before libjpeg allocates them, in a few MiB.
TEST(CliBudget, ProgressiveJpegOverTheBudgetIsRefusedFromItsHeader) {
  temp_dir dir;
  write_jpeg(dir / "small.jpg", 16, 16, true);
  std::string file = read_file(dir / "small.jpg");
  const size_t sof = file.find("\xff\xc2");
  ASSERT_NE(sof, std::string::npos);
  for (size_t at : {sof + 5, sof + 7}) {  // height, then width, big-endian
    file[at] = char(20000 >> 8);
    file[at + 1] = char(20000 & 0xff);
  }
  write_file(dir / "claims.jpg", file);
  const process_result r = run_iconmill({"claims.jpg"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "iconmill: claims.jpg: picture too large: JPEG: 20000x20000 pixels: reading it would "
            "hold 1178 MiB (the most a conversion may hold is 1024 MiB), most of it the DCT "
            "coefficients of a progressive file\n");
  if (!sanitized && !windows_build) {
    EXPECT_LT(r.peak_rss_kib, 64 * mib);
  }
}

}  // namespace
}  // namespace iconmill::test
