// JPEG XL and JPEG 2000 decoded against the libraries' own tools: files made
// by cjxl and opj_compress, decoded by us and read back from djxl's and
// opj_decompress's PNGs (by libspng), and pictures of known planes (raw
// input to opj_compress) at every precision and sampling checked against
// the conversion worked out here in double precision.

#include <gtest/gtest.h>
#include <spng.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.h"
#include "image/decode/decode_image.h"
#include "image/jp2/decode_jp2.h"
#include "run_process.h"
#include "temp_dir.h"

namespace iconmill::test {
namespace {

bool run_tool(const std::string& name, const std::vector<std::string>& args) {
  if (access(("/usr/bin/" + name).c_str(), X_OK) != 0) {
    ADD_FAILURE() << "/usr/bin/" << name
                  << " is missing: install Debian's package libjxl-tools or libopenjp2-tools";
    return false;
  }
  const process_result r = run_process("/usr/bin/" + name, args);
  if (r.exit_status == 0) return true;
  ADD_FAILURE() << name << " failed (" << r.exit_status << "): " << r.err << r.out;
  return false;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes_to(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A PNG by libspng as RGBA of 16 bits a sample.
struct png_pixels {
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> rgba;
};

png_pixels read_png(const std::string& path) {
  const std::vector<uint8_t> bytes = read_bytes(path);
  png_pixels out;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &size) == 0) {
    out.rgba.resize(size / 2);
    if (spng_decode_image(ctx, out.rgba.data(), size, SPNG_FMT_RGBA16, 0) == 0) {
      out.width = ihdr.width;
      out.height = ihdr.height;
    }
  }
  spng_ctx_free(ctx);
  if (out.width == 0) ADD_FAILURE() << "libspng cannot read " << path;
  return out;
}

// Our decoding of a file, through the worker, as one picture.
rgba_picture ours(const std::vector<uint8_t>& file) {
  rgba_picture picture;
  picture_sink sink(picture);
  const error e = decode_image(file, sink);
  EXPECT_FALSE(e) << error_text(e);
  return picture;
}

// The largest difference between our picture and a reader's PNG, its
// samples rounded to 8 bits; 999 when their sizes differ.
int largest_difference(const rgba_picture& us, const png_pixels& them) {
  if (us.width != them.width || us.height != them.height || us.width == 0) return 999;
  int most = 0;
  for (size_t i = 0; i < them.rgba.size(); ++i) {
    const int theirs = int((uint32_t{them.rgba[i]} * 255 + 32767) / 65535);
    most = std::max(most, std::abs(int(us.pixels.data()[i]) - theirs));
  }
  return most;
}

struct tool_case {
  const char* name;
  bool alpha;
  std::vector<std::string> encode;  // after the input and output
  const char* extension;
  int tolerance;  // against the library's own tool
};

class JxlJp2AgainstTools : public ::testing::TestWithParam<tool_case> {};

// Each file read by us and by the format's own decoding tool.
TEST_P(JxlJp2AgainstTools, MatchesTheLibrarysOwnTool) {
  const tool_case& c = GetParam();
  temp_dir dir;
  const std::string png = dir / "in.png", file = dir / (std::string("in.") + c.extension);
  const std::string back = dir / "back.png";
  const rgba_picture source = make_pattern(37, 23, c.alpha);
  write_bytes_to(png, make_png(source));
  const bool jxl = std::string(c.extension) == "jxl";
  // Three resolutions: the default six need pictures of 32 pixels a side.
  std::vector<std::string> args = jxl ? std::vector<std::string>{png, file}
                                      : std::vector<std::string>{"-i", png, "-o", file, "-n", "3"};
  args.insert(args.end(), c.encode.begin(), c.encode.end());
  if (!run_tool(jxl ? "cjxl" : "opj_compress", args)) return;
  if (jxl ? !run_tool("djxl", {file, back})
          : !run_tool("opj_decompress", {"-i", file, "-o", back})) {
    return;
  }
  const rgba_picture decoded = ours(read_bytes(file));
  EXPECT_LE(largest_difference(decoded, read_png(back)), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JxlJp2AgainstTools,
    ::testing::Values(tool_case{"JxlLosslessAlpha", true, {"-d", "0"}, "jxl", 0},
                      tool_case{"JxlLossyOpaque", false, {"-d", "1"}, "jxl", 1},
                      tool_case{
                          "JxlLossyAlphaInContainer", true, {"-d", "2", "--container=1"}, "jxl", 1},
                      tool_case{"Jp2LosslessAlpha", true, {}, "jp2", 0},
                      tool_case{"Jp2Lossy", false, {"-r", "20"}, "jp2", 0},
                      tool_case{"J2kCodestream", false, {}, "j2k", 0}),
    [](const auto& p) { return std::string(p.param.name); });

// A lossless JPEG XL is the picture it was made from, alpha and all.
TEST(JxlDecode, LosslessIsExact) {
  temp_dir dir;
  const rgba_picture source = make_pattern(40, 17, true);
  write_bytes_to(dir / "in.png", make_png(source));
  if (!run_tool("cjxl", {dir / "in.png", dir / "in.jxl", "-d", "0"})) return;
  const rgba_picture decoded = ours(read_bytes(dir / "in.jxl"));
  ASSERT_EQ(decoded.width, 40u);
  ASSERT_EQ(decoded.height, 17u);
  EXPECT_EQ(decoded.pixels, source.pixels);
}

// JPEG 2000 pictures of known planes: opj_compress codes raw samples
// losslessly, at any precision and sampling.
struct plane_case {
  const char* name;
  uint32_t components;
  uint32_t bits;
  const char* sampling;  // opj_compress's, after "u@"
  bool ycc = false;      // the JP2 header made to say sYCC
};

class Jp2Planes : public ::testing::TestWithParam<plane_case> {};

TEST_P(Jp2Planes, AreConvertedAsWorkedOutHere) {
  const plane_case& c = GetParam();
  // Even sides: opj_compress reads (width * height) / (dx * dy) samples of a
  // sub-sampled raw plane.
  constexpr uint32_t width = 12, height = 8;
  std::vector<uint32_t> dx(c.components, 1), dy(c.components, 1);
  for (uint32_t i = 1; i < c.components && std::string(c.sampling) == "420"; ++i) {
    if (i < 3) dx[i] = dy[i] = 2;
  }
  const uint32_t max = (uint32_t{1} << c.bits) - 1;
  // Planes of values spread over the whole range, big-endian as raw wants.
  std::vector<std::vector<uint32_t>> planes(c.components);
  std::vector<uint8_t> raw;
  std::string sampling;
  for (uint32_t i = 0; i < c.components; ++i) {
    const uint32_t w = (width + dx[i] - 1) / dx[i], h = (height + dy[i] - 1) / dy[i];
    for (uint32_t j = 0; j < w * h; ++j) {
      const uint32_t v = uint32_t((uint64_t{j} * 7919 + i * 104729) % (uint64_t{max} + 1));
      planes[i].push_back(v);
      if (c.bits > 8) raw.push_back(uint8_t(v >> 8));
      raw.push_back(uint8_t(v));
    }
    if (i > 0) sampling += ':';
    sampling += std::to_string(dx[i]) + "x" + std::to_string(dy[i]);
  }
  temp_dir dir;
  write_bytes_to(dir / "in.raw", raw);
  if (!run_tool("opj_compress", {"-i", dir / "in.raw", "-o", dir / "out.jp2", "-n", "3", "-F",
                                 std::to_string(width) + "," + std::to_string(height) + "," +
                                     std::to_string(c.components) + "," + std::to_string(c.bits) +
                                     (c.components > 1 ? ",u@" + sampling : ",u")})) {
    return;
  }
  std::vector<uint8_t> file = read_bytes(dir / "out.jp2");
  if (c.components >= 3) {
    // The colr box's enumerated colour space: 16 sRGB, 18 sYCC
    // (opj_compress calls sub-sampled planes sYCC).
    const std::string text(file.begin(), file.end());
    const size_t colr = text.find("colr");
    ASSERT_NE(colr, std::string::npos);
    file[colr + 10] = c.ycc ? 18 : 16;
  }
  const rgba_picture decoded = ours(file);
  ASSERT_EQ(decoded.width, width);
  ASSERT_EQ(decoded.height, height);
  const auto at = [&](uint32_t i, uint32_t x, uint32_t y) {
    const uint32_t w = (width + dx[i] - 1) / dx[i];
    return double(planes[i][(y / dy[i]) * w + x / dx[i]]);
  };
  const auto eight = [&](double v) {
    return std::floor(std::clamp(v, 0.0, double(max)) * 255 / max + 0.5);
  };
  const bool grey = c.components < 3;
  const bool alpha = c.components == 2 || c.components == 4;
  int most = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      double expected[4];
      if (grey) {
        expected[0] = expected[1] = expected[2] = eight(at(0, x, y));
      } else if (c.ycc) {
        const double half = double(max + 1) / 2, luma = at(0, x, y);
        const double cb = at(1, x, y) - half, cr = at(2, x, y) - half;
        expected[0] = eight(std::floor(luma + 1.402 * cr + 0.5));
        expected[1] = eight(std::floor(luma - 0.344136 * cb - 0.714136 * cr + 0.5));
        expected[2] = eight(std::floor(luma + 1.772 * cb + 0.5));
      } else {
        for (int i = 0; i < 3; ++i) expected[i] = eight(at(uint32_t(i), x, y));
      }
      expected[3] = alpha ? eight(at(c.components - 1, x, y)) : 255;
      for (int i = 0; i < 4; ++i) {
        const int got = decoded.pixels.data()[(size_t{y} * width + x) * 4 + size_t(i)];
        most = std::max(most, std::abs(got - int(expected[i])));
      }
    }
  }
  EXPECT_LE(most, c.ycc ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Jp2Planes,
    ::testing::Values(plane_case{"Grey1Bit", 1, 1, "444"}, plane_case{"Grey5Bits", 1, 5, "444"},
                      plane_case{"GreyAlpha12Bits", 2, 12, "444"},
                      plane_case{"Rgb16Bits", 3, 16, "444"}, plane_case{"Rgba10Bits", 4, 10, "444"},
                      plane_case{"Rgb420", 3, 8, "420"}, plane_case{"Ycc420", 3, 8, "420", true},
                      plane_case{"Ycc12Bits", 3, 12, "444", true}),
    [](const auto& p) { return std::string(p.param.name); });

// The interface another container's reader calls, for bytes from inside it.
TEST(Jp2Decode, TheRowsOfAnEmbeddedCodestream) {
  temp_dir dir;
  write_bytes_to(dir / "in.png", make_png(make_pattern(9, 5, false)));
  if (!run_tool("opj_compress", {"-i", dir / "in.png", "-o", dir / "in.j2k", "-n", "2"})) return;
  std::vector<uint8_t> container(100, 0x55);
  const std::vector<uint8_t> stream = read_bytes(dir / "in.j2k");
  container.insert(container.end(), stream.begin(), stream.end());
  rgba_picture picture;
  picture_sink sink(picture);
  const error e = decode_jp2(std::span(container).subspan(100), sink);
  EXPECT_FALSE(e) << error_text(e);
  EXPECT_EQ(picture.pixels, make_pattern(9, 5, false).pixels);
}

}  // namespace
}  // namespace iconmill::test
