// AVIF and HEIF decoded against the libraries' own tools: files made by
// avifenc and heif-enc from PNGs written here, decoded by us and by avifdec
// or heif-convert (read back with libspng), within the tolerances of their
// other conversions from Y'CbCr; and against the conversion worked out here
// in double precision from the planes avifdec writes.

#include <gtest/gtest.h>
#include <spng.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "image/decode/decode_image.h"
#include "image/yuv/decode_avif.h"
#include "image/yuv/decode_heif.h"
#include "run_process.h"
#include "temp_dir.h"

namespace iconmill::test {
namespace {

// The tool's path, or a failure naming the package that installs it
// (scripts/install-deps.sh --unit installs them all).
bool have_tool(const std::string& name, const char* package) {
  if (access(("/usr/bin/" + name).c_str(), X_OK) == 0) return true;
  ADD_FAILURE() << "/usr/bin/" << name << " is missing: install Debian's package " << package;
  return false;
}

// Runs a tool, failing the test with what it said if it fails.
bool run_tool(const std::string& name, const std::vector<std::string>& args) {
  const process_result r = run_process("/usr/bin/" + name, args);
  if (r.exit_status == 0) return true;
  ADD_FAILURE() << name << " failed (" << r.exit_status << "): " << r.err << r.out;
  return false;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A PNG file by libspng: its bit depth, and every pixel as RGBA of 16 bits
// (8-bit samples widened by libspng as v * 257; alpha 65535 when there is
// none).
struct png_pixels {
  uint32_t width = 0, height = 0;
  int bit_depth = 0;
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
      out.bit_depth = ihdr.bit_depth;
    }
  }
  spng_ctx_free(ctx);
  if (out.width == 0) ADD_FAILURE() << "libspng cannot read " << path;
  return out;
}

// A 16-bit RGBA (or RGB) PNG of smooth ramps with fine detail in the low
// bits, so that 10 and 12 bits carry more than 8; alpha from 0 to 65535.
std::vector<uint8_t> deep_png(uint32_t width, uint32_t height, bool alpha) {
  png_spec recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.colour_type = alpha ? png_rgba : png_rgb;
  recipe.bit_depth = 16;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      recipe.samples.push_back(uint16_t(x * 65535 / (width - 1)));
      recipe.samples.push_back(uint16_t(y * 65535 / (height - 1) ^ (x * 37 & 0xFF)));
      recipe.samples.push_back(
          uint16_t((width - 1 - x + y) * 65535 / (width + height - 2) ^ (y * 53 & 0xFF)));
      if (alpha)
        recipe.samples.push_back(uint16_t((x * 3 + y * 5) * 65535 / (width * 3 + height * 5)));
    }
  }
  return make_png(recipe);
}

// The picture with its colours premultiplied by alpha, rounded.
rgba_picture premultiplied(rgba_picture picture) {
  for (size_t i = 0; i < picture.pixels.size(); i += 4) {
    const unsigned a = picture.pixels[i + 3];
    for (size_t c = 0; c < 3; ++c) {
      picture.pixels[i + c] = uint8_t((picture.pixels[i + c] * a + 127) / 255);
    }
  }
  return picture;
}

rgba_picture decode_ok(const std::string& path) {
  rgba_picture out;
  const error e = decode_image(read_bytes(path), out);
  EXPECT_FALSE(e) << error_text(e);
  return out;
}

// What the tool wrote, at 8 bits: 8-bit samples as they are; 16-bit ones,
// which heif-convert writes as the decoded value shifted left
// (v << (16 - bits)), taken back to `bits` bits and rounded to 8 as
// v * 255 / (2^bits - 1).
rgba_picture expected_from(const png_pixels& png, int bits) {
  rgba_picture out;
  EXPECT_FALSE(allocate_picture(png.width, png.height, out));
  const unsigned top = (1u << bits) - 1;
  for (size_t i = 0; i < out.pixels.size() && i < png.rgba.size(); ++i) {
    const unsigned v = png.rgba[i];
    out.pixels[i] =
        png.bit_depth == 8 ? uint8_t(v >> 8) : uint8_t(((v >> (16 - bits)) * 255 + top / 2) / top);
  }
  return out;
}

// How far two pictures' colours are apart: the largest difference of a
// channel and the mean over all colour channels, in 8-bit levels. Alpha
// must be the same.
testing::AssertionResult close_enough(const rgba_picture& got, const rgba_picture& want,
                                      int max_difference, double mean_difference) {
  if (got.width != want.width || got.height != want.height) {
    return testing::AssertionFailure() << "got " << got.width << "x" << got.height << ", expected "
                                       << want.width << "x" << want.height;
  }
  int worst = 0;
  size_t worst_at = 0;
  uint64_t sum = 0;
  const auto colour = [](const rgba_picture& p, size_t i) { return int(p.pixels[i]); };
  for (size_t i = 0; i < got.pixels.size(); ++i) {
    if (i % 4 == 3) {
      if (got.pixels[i] != want.pixels[i]) {
        return testing::AssertionFailure()
               << "alpha of pixel " << i / 4 << " is " << int(got.pixels[i]) << ", expected "
               << int(want.pixels[i]);
      }
      continue;
    }
    const int d = std::abs(colour(got, i) - colour(want, i));
    sum += unsigned(d);
    if (d > worst) worst = d, worst_at = i;
  }
  const double mean = double(sum) / double(got.pixels.size() / 4 * 3);
  const size_t pixel = worst_at / 4;
  testing::AssertionResult result = worst <= max_difference && mean <= mean_difference
                                        ? testing::AssertionSuccess()
                                        : testing::AssertionFailure();
  return result << "largest difference " << worst << " (channel " << worst_at % 4 << " of pixel ("
                << pixel % got.width << ", " << pixel / got.width << "): " << colour(got, worst_at)
                << " against " << colour(want, worst_at) << "), mean " << mean << "; allowed "
                << max_difference << " and " << mean_difference;
}

// The mean difference of two pictures' colours, in 8-bit levels.
double mean_colour_error(const rgba_picture& a, const rgba_picture& b) {
  uint64_t sum = 0;
  for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
    if (i % 4 != 3) sum += unsigned(std::abs(int(a.pixels[i]) - int(b.pixels[i])));
  }
  return double(sum) / double(a.pixels.size() / 4 * 3);
}

enum class source { rgba8, rgb8, rgba16, rgb16, rgba8_premultiplied, two_pictures };

struct oracle_case {
  const char* name;
  bool avif;  // else HEIF
  source from;
  std::vector<std::string> encoder_options;
  int bits;  // of the encoded file
  // How far our colours may be from the tool's; see the table.
  int max_difference;
  double mean_difference;
  bool premultiplied = false;  // the file's colours are premultiplied
  uint32_t matrix = 6;         // the file's matrix coefficients
  bool faithful = true;        // the file's colour description is the source's
};

void PrintTo(const oracle_case& c, std::ostream* os) { *os << c.name; }

// The file the case describes, made by avifenc or heif-enc in `dir`.
std::string make_file(const oracle_case& c, const temp_dir& dir) {
  const uint32_t width = 45, height = 38;  // odd and even, for the chroma planes
  std::vector<std::string> inputs = {dir / "in.png"};
  switch (c.from) {
    case source::rgba8:
      write_bytes(inputs[0], make_png(make_pattern(width, height, true)));
      break;
    case source::rgb8:
      write_bytes(inputs[0], make_png(make_pattern(width, height, false)));
      break;
    case source::rgba16:
      write_bytes(inputs[0], deep_png(width, height, true));
      break;
    case source::rgb16:
      write_bytes(inputs[0], deep_png(width, height, false));
      break;
    case source::rgba8_premultiplied:
      write_bytes(inputs[0], make_png(premultiplied(make_pattern(width, height, true))));
      break;
    case source::two_pictures:
      write_bytes(inputs[0], make_png(make_pattern(width, height, true)));
      inputs.push_back(dir / "second.png");
      // Of the same size, as the frames of an AVIF sequence must be; HEIF's
      // may differ.
      write_bytes(inputs[1], make_png(c.avif ? premultiplied(make_pattern(width, height, true))
                                             : make_pattern(height, width, false)));
      break;
  }
  const std::string file = dir / (c.avif ? "x.avif" : "x.heic");
  std::vector<std::string> args = c.encoder_options;
  args.insert(args.end(), inputs.begin(), inputs.end());
  if (c.avif) {
    args.push_back(file);
  } else {
    args.insert(args.end(), {"-o", file});
  }
  return run_tool(c.avif ? "avifenc" : "heif-enc", args) ? file : std::string();
}

bool have_tools(bool avif) {
  const char* package = avif ? "libavif-bin" : "libheif-examples";
  return have_tool(avif ? "avifenc" : "heif-enc", package) &&
         have_tool(avif ? "avifdec" : "heif-convert", package);
}

class AvifHeifOracle : public testing::TestWithParam<oracle_case> {};

// Our pixels against avifdec's (asked for 8 bits: libavif rounds the deep
// samples) or heif-convert's (libheif's deep samples rounded by us). Both
// tools convert with their library's own arithmetic, which we do not use;
// the tolerances of the table say how far apart the two conversions are.
TEST_P(AvifHeifOracle, IsCloseToTheLibrarysOwnDecoder) {
  const oracle_case& c = GetParam();
  if (!have_tools(c.avif)) return;
  temp_dir dir;
  const std::string file = make_file(c, dir);
  if (file.empty()) return;
  const std::string theirs = dir / "theirs.png";
  if (!run_tool(c.avif ? "avifdec" : "heif-convert",
                c.avif ? std::vector<std::string>{"-d", "8", file, theirs}
                       : std::vector<std::string>{file, theirs})) {
    return;
  }
  // heif-convert numbers the pictures of a file that holds several.
  const png_pixels png =
      read_png(!c.avif && c.from == source::two_pictures ? dir / "theirs-1.png" : theirs);
  rgba_picture want = expected_from(png, c.bits);
  // heif-convert writes a premultiplied file's colours as they are decoded,
  // avifdec divides them by alpha: compared premultiplied, both.
  if (c.premultiplied && c.avif) want = premultiplied(want);
  rgba_picture got = decode_ok(file);
  if (c.premultiplied) got = premultiplied(got);
  EXPECT_TRUE(close_enough(got, want, c.max_difference, c.mean_difference));
  // Of a file made from one straight picture: ours is as near to it as the
  // tool's, or nearer (bilinear chroma against nearest neighbour, exact
  // coefficients against 6-bit ones).
  if (c.from != source::two_pictures && !c.premultiplied && c.faithful) {
    const rgba_picture picture = expected_from(read_png(dir / "in.png"), 16);
    EXPECT_LE(mean_colour_error(got, picture), mean_colour_error(want, picture) + 0.05);
  }
}

// 4:4:4 and lossless files: the same colours as the library's, but for the
// last bit where avifdec's libyuv rounds its coefficients to 6 fractional
// bits (8-bit files, and 10-bit ones with alpha, up to 2 levels); exactly
// where libavif or libheif convert in floating point.
//
// 4:2:0 and 4:2:2: we upsample chroma bilinearly (9-3-3-1, chroma sited at
// the centre of the luma it covers, as AVIF, HEVC's stills and JPEG site
// it); libheif 1.15 repeats each chroma sample (nearest neighbour), and so
// does libavif at 12 bits, where it converts in floating point: on these
// smooth ramps the two differ by up to half the change of a chroma sample
// from one to the next, up to 6 to 8 levels and 2 on average. avifdec
// upsamples bilinearly through libyuv at 8 and 10 bits, but rounds the
// upsampled chroma to whole samples and converts with 6-bit coefficients: up
// to 3 levels, 0.6 on average (at the last column of a picture of odd width,
// libyuv repeats the last chroma sample where we weigh it 3 to 1 with the
// one before, as everywhere else). For limited-range BT.709 libyuv's blue
// comes out 3 to 7 levels lower than the matrix gives (we agree with the
// matrix within a level, below, and avifdec's blue is twice as far from the
// source picture as ours).
//
// Premultiplied colours are compared premultiplied, as a display composes
// them: dividing by a small alpha magnifies any rounding of the stored
// colour by 255 / alpha.
// clang-format off
const std::vector<oracle_case>& oracle_cases() {
  static const std::vector<oracle_case> cases = {
      // name, AVIF, source, encoder options, bits, max and mean difference
      {"avif_rgba8_444", true, source::rgba8, {"-y", "444"}, 8, 1, 0.5},
      {"avif_rgba8_420", true, source::rgba8, {"-y", "420"}, 8, 3, 0.6},
      {"avif_rgba8_420_limited_range_bt709", true, source::rgba8,
       {"-y", "420", "-r", "limited", "--cicp", "1/13/1"}, 8, 8, 1.2, false, 1},
      {"avif_rgba10_420", true, source::rgba16, {"-d", "10", "-y", "420"}, 10, 3, 0.7},
      {"avif_rgba10_444", true, source::rgba16, {"-d", "10", "-y", "444"}, 10, 2, 0.7},
      {"avif_rgba12_444", true, source::rgba16, {"-d", "12", "-y", "444"}, 12, 1, 0.5},
      {"avif_rgba12_420", true, source::rgba16, {"-d", "12", "-y", "420"}, 12, 8, 2.2},
      {"avif_lossless8", true, source::rgba8, {"-l"}, 8, 0, 0, false, 0},
      {"avif_lossless10", true, source::rgba16, {"-l", "-d", "10"}, 10, 0, 0, false, 0},
      {"avif_premultiplied", true, source::rgba8, {"-p"}, 8, 3, 0.6, true},
      {"avif_sequence_first_frame", true, source::two_pictures, {}, 8, 3, 0.6},
      {"avif_opaque8_420", true, source::rgb8, {"-y", "420"}, 8, 3, 0.6},
      {"avif_opaque10_444", true, source::rgb16, {"-d", "10", "-y", "444"}, 10, 1, 0.5},
      {"heif_rgba8_420", false, source::rgba8, {}, 8, 6, 2.0},
      {"heif_opaque8_420", false, source::rgb8, {}, 8, 6, 2.0},
      {"heif_rgba8_422", false, source::rgba8, {"-p", "chroma=422"}, 8, 6, 2.0},
      {"heif_rgba8_444", false, source::rgba8, {"-p", "chroma=444"}, 8, 1, 0.5},
      {"heif_rgba10_420", false, source::rgba16, {"-b", "10"}, 10, 6, 2.0},
      {"heif_opaque12_444", false, source::rgb16, {"-b", "12", "-p", "chroma=444"}, 12, 1, 0.5},
      {"heif_lossless", false, source::rgba8,
       {"-L", "-p", "chroma=444", "--matrix_coefficients=0"}, 8, 0, 0, false, 0},
      {"heif_premultiplied", false, source::rgba8_premultiplied, {"--premultiplied-alpha"}, 8, 6,
       2.0, true},
      {"heif_first_of_two_is_primary", false, source::two_pictures, {}, 8, 6, 2.0},
      // No nclx box, and the HEVC stream's VUI says limited-range BT.709
      // (of full-range BT.601 samples): read as the stream says, which
      // stretches the differences of nearest and bilinear chroma by 255/224.
      {"heif_limited_range_bt709_in_the_stream", false, source::rgb8,
       {"-p", "x265:range=limited", "-p", "x265:colormatrix=bt709"}, 8, 8, 2.2, false, 1, false}};
  return cases;
}
// clang-format on

std::vector<oracle_case> avif_cases() {
  std::vector<oracle_case> avif;
  for (const oracle_case& c : oracle_cases()) {
    if (c.avif) avif.push_back(c);
  }
  return avif;
}

INSTANTIATE_TEST_SUITE_P(Table, AvifHeifOracle, testing::ValuesIn(oracle_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// One frame of a YUV4MPEG2 file as avifdec writes it: its planes (Y, Cb,
// Cr, and alpha for "C444alpha"), samples of more than 8 bits little-endian.
struct y4m_frame {
  uint32_t width = 0, height = 0, depth = 8, shift_x = 0, shift_y = 0;
  bool full_range = true, monochrome = false;
  std::vector<uint32_t> planes[4];
};

bool read_y4m(const std::string& path, y4m_frame& f) {
  const std::vector<uint8_t> bytes = read_bytes(path);
  const auto header_end = std::find(bytes.begin(), bytes.end(), uint8_t{'\n'});
  if (header_end == bytes.end()) return false;
  std::istringstream header(std::string(bytes.begin(), header_end));
  std::string token, colour = "420jpeg";
  bool alpha = false;
  while (header >> token) {
    if (token[0] == 'W') f.width = uint32_t(std::stoul(token.substr(1)));
    if (token[0] == 'H') f.height = uint32_t(std::stoul(token.substr(1)));
    if (token[0] == 'C') colour = token.substr(1);
    if (token == "XCOLORRANGE=LIMITED") f.full_range = false;
  }
  if (colour.starts_with("420")) f.shift_x = f.shift_y = 1;
  if (colour.starts_with("422")) f.shift_x = 1;
  f.monochrome = colour.starts_with("mono");
  alpha = colour.ends_with("alpha");
  if (colour.ends_with("10")) f.depth = 10;
  if (colour.ends_with("12")) f.depth = 12;
  size_t at = size_t(header_end - bytes.begin()) + 1 + 6;  // "FRAME\n"
  const size_t sample_bytes = f.depth > 8 ? 2 : 1;
  const int planes = f.monochrome ? 1 : alpha ? 4 : 3;
  for (int p = 0; p < planes; ++p) {
    const bool chroma = p == 1 || p == 2;
    const uint32_t w = chroma ? (f.width + f.shift_x) >> f.shift_x : f.width;
    const uint32_t h = chroma ? (f.height + f.shift_y) >> f.shift_y : f.height;
    for (size_t i = 0; i < size_t{w} * h; ++i, at += sample_bytes) {
      if (at + sample_bytes > bytes.size()) return false;
      f.planes[p].push_back(sample_bytes == 1 ? bytes[at] : bytes[at] | bytes[at + 1] << 8);
    }
  }
  return true;
}

// The frame's colours (and alpha, else 255) converted from their definition
// in double precision: chroma interpolated linearly between the samples'
// centres, each covering 2 x 2 (4:2:0) luma samples, the edge samples
// repeated; then Y'CbCr normalised by its range and turned into R'G'B' by
// the matrix's Kr and Kb (or taken as G, B, R by the identity matrix).
rgba_picture textbook_rgba(const y4m_frame& f, uint32_t matrix) {
  rgba_picture out;
  EXPECT_FALSE(allocate_picture(f.width, f.height, out));
  const double kr = matrix == 1 ? 0.2126 : 0.299, kb = matrix == 1 ? 0.0722 : 0.114;
  const double scale = double(1u << (f.depth - 8)), max = double((1u << f.depth) - 1);
  const uint32_t cw = (f.width + f.shift_x) >> f.shift_x, ch = (f.height + f.shift_y) >> f.shift_y;
  const auto chroma = [&](int p, uint32_t x, uint32_t y) {
    const double cx = (x + 0.5) / double(1u << f.shift_x) - 0.5;
    const double cy = (y + 0.5) / double(1u << f.shift_y) - 0.5;
    const double x0 = std::floor(cx), y0 = std::floor(cy), fx = cx - x0, fy = cy - y0;
    const auto at = [&](double sx, double sy) {
      const uint32_t ix = uint32_t(std::clamp(sx, 0.0, double(cw - 1)));
      const uint32_t iy = uint32_t(std::clamp(sy, 0.0, double(ch - 1)));
      return double(f.planes[p][size_t{iy} * cw + ix]);
    };
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
           fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
  };
  const auto luma_like = [&](double v) {
    return f.full_range ? v / max : (v - 16 * scale) / (219 * scale);
  };
  const auto chroma_like = [&](double v) {
    return f.full_range ? (v - 128 * scale) / max : (v - 128 * scale) / (224 * scale);
  };
  const auto to_8 = [](double v) {
    return uint8_t(std::clamp(std::floor(v * 255 + 0.5), 0.0, 255.0));
  };
  for (uint32_t y = 0; y < f.height; ++y) {
    for (uint32_t x = 0; x < f.width; ++x) {
      const double luma = f.planes[0][size_t{y} * f.width + x];
      const double cb = f.monochrome ? 128 * scale : chroma(1, x, y);
      const double cr = f.monochrome ? 128 * scale : chroma(2, x, y);
      double r, g, b;
      if (matrix == 0) {
        g = luma_like(luma), b = luma_like(cb), r = luma_like(cr);
      } else {
        const double yv = luma_like(luma), u = chroma_like(cb), v = chroma_like(cr);
        r = yv + 2 * (1 - kr) * v;
        b = yv + 2 * (1 - kb) * u;
        g = (yv - kr * r - kb * b) / (1 - kr - kb);
      }
      uint8_t* p = out.pixels.data() + (size_t{y} * f.width + x) * 4;
      p[0] = to_8(r), p[1] = to_8(g), p[2] = to_8(b);
      p[3] = f.planes[3].empty() ? 255 : to_8(f.planes[3][size_t{y} * f.width + x] / max);
    }
  }
  return out;
}

class AvifPlanes : public testing::TestWithParam<oracle_case> {};

// Our conversion against the one worked out above from the planes avifdec
// decodes (to a .y4m file): at most 1 level apart (our coefficients are
// fixed point of 24 fractional bits), and hardly ever that. Premultiplied
// colours compared premultiplied, as above; alpha where the file holds it.
TEST_P(AvifPlanes, MatchTheirDefinitionWorkedOutInDoublePrecision) {
  const oracle_case& c = GetParam();
  if (!have_tools(true)) return;
  temp_dir dir;
  const std::string file = make_file(c, dir);
  if (file.empty() || !run_tool("avifdec", {file, dir / "planes.y4m"})) return;
  y4m_frame frame;
  ASSERT_TRUE(read_y4m(dir / "planes.y4m", frame));
  rgba_picture got = decode_ok(file);
  rgba_picture want = textbook_rgba(frame, c.matrix);
  for (size_t i = 3; frame.planes[3].empty() && i < want.pixels.size(); i += 4) {
    want.pixels[i] = got.pixels[i];  // alpha not in the file
  }
  if (c.premultiplied) {
    got = premultiplied(got);
    // A colour coded above its alpha (lossy coding does that) is full
    // intensity, which premultiplied is the alpha: nothing under a
    // transparent pixel.
    for (size_t i = 0; i < want.pixels.size(); i += 4) {
      for (size_t k = 0; k < 3; ++k) {
        want.pixels[i + k] = std::min(want.pixels[i + k], want.pixels[i + 3]);
      }
    }
  }
  EXPECT_TRUE(close_enough(got, want, 1, 0.01));
}

INSTANTIATE_TEST_SUITE_P(Table, AvifPlanes, testing::ValuesIn(avif_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The container's clean aperture, rotation and mirroring, on a lossless file
// whose pixels are the source's: the picture shown is the source cropped,
// then turned anticlockwise, then mirrored, as avifenc documents its options.
struct transform_case {
  const char* name;
  std::vector<std::string> options;
  uint32_t crop_x, crop_y, crop_width, crop_height;  // of the 45 x 38 source
  int quarter_turns;                                 // anticlockwise
  int mirror;                                        // -1 none, 0 top-bottom, 1 left-right
};

void PrintTo(const transform_case& c, std::ostream* os) { *os << c.name; }

class AvifTransform : public testing::TestWithParam<transform_case> {};

rgba_picture transformed(const rgba_picture& source, const transform_case& c) {
  rgba_picture cropped;
  EXPECT_FALSE(allocate_picture(c.crop_width, c.crop_height, cropped));
  for (uint32_t y = 0; y < c.crop_height; ++y) {
    std::copy_n(source.pixels.data() + ((c.crop_y + y) * source.width + c.crop_x) * 4,
                c.crop_width * 4, cropped.pixels.data() + y * c.crop_width * 4);
  }
  rgba_picture turned = std::move(cropped);
  for (int t = 0; t < c.quarter_turns; ++t) {
    rgba_picture next;
    EXPECT_FALSE(allocate_picture(turned.height, turned.width, next));
    // A quarter turn anticlockwise: the top row becomes the left column,
    // read upwards.
    for (uint32_t y = 0; y < turned.height; ++y) {
      for (uint32_t x = 0; x < turned.width; ++x) {
        std::copy_n(turned.pixels.data() + (y * turned.width + x) * 4, 4,
                    next.pixels.data() + ((turned.width - 1 - x) * next.width + y) * 4);
      }
    }
    turned = std::move(next);
  }
  if (c.mirror < 0) return turned;
  rgba_picture mirrored;
  EXPECT_FALSE(allocate_picture(turned.width, turned.height, mirrored));
  for (uint32_t y = 0; y < turned.height; ++y) {
    for (uint32_t x = 0; x < turned.width; ++x) {
      const uint32_t sx = c.mirror == 1 ? turned.width - 1 - x : x;
      const uint32_t sy = c.mirror == 0 ? turned.height - 1 - y : y;
      std::copy_n(turned.pixels.data() + (sy * turned.width + sx) * 4, 4,
                  mirrored.pixels.data() + (y * turned.width + x) * 4);
    }
  }
  return mirrored;
}

TEST_P(AvifTransform, IsAppliedInTheOrderCropTurnMirror) {
  const transform_case& c = GetParam();
  if (!have_tool("avifenc", "libavif-bin")) return;
  temp_dir dir;
  const rgba_picture source = make_pattern(45, 38, true);
  write_bytes(dir / "in.png", make_png(source));
  std::vector<std::string> args = {"-l"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {dir / "in.png", dir / "x.avif"});
  if (!run_tool("avifenc", args)) return;
  EXPECT_TRUE(close_enough(decode_ok(dir / "x.avif"), transformed(source, c), 0, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AvifTransform,
    testing::Values(transform_case{"turned_once", {"--irot", "1"}, 0, 0, 45, 38, 1, -1},
                    transform_case{"turned_twice", {"--irot", "2"}, 0, 0, 45, 38, 2, -1},
                    transform_case{"turned_three_times", {"--irot", "3"}, 0, 0, 45, 38, 3, -1},
                    transform_case{"mirrored_top_bottom", {"--imir", "0"}, 0, 0, 45, 38, 0, 0},
                    transform_case{"mirrored_left_right", {"--imir", "1"}, 0, 0, 45, 38, 0, 1},
                    transform_case{"cropped", {"--crop", "3,5,20,14"}, 3, 5, 20, 14, 0, -1},
                    transform_case{"cropped_turned_mirrored",
                                   {"--crop", "3,5,20,14", "--irot", "1", "--imir", "1"},
                                   3,
                                   5,
                                   20,
                                   14,
                                   1,
                                   1}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- HEIF grids ------------------------------------------------------------
// Cameras store large HEIC pictures as grids of coded tiles (512 x 512 for
// phones), which libheif puts together from the pictures our decoder hands
// it. heif-enc writes no grids, so one is built here from four files it
// writes, each a tile.

// A box: its 4-byte size, type and payload.
std::string box(const char* type, const std::string& payload) {
  const uint32_t size = uint32_t(payload.size() + 8);
  std::string out = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  return out + type + payload;
}

// A full box: version and flags before the payload.
std::string full_box(const char* type, int version, int flags, const std::string& payload) {
  return box(
      type, std::string{char(version), char(flags >> 16), char(flags >> 8), char(flags)} + payload);
}

std::string be16(uint32_t v) { return {char(v >> 8), char(v)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
uint32_t read_be(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

// The payload of the first box of `type` among those in [at, end) of `s`
// (full boxes keep their version and flags), or empty.
std::string child(const std::string& s, const char* type, size_t at = 0,
                  size_t end = std::string::npos) {
  end = std::min(end, s.size());
  while (at + 8 <= end) {
    const uint32_t size = read_be(s, at, 4);
    if (size < 8 || size > end - at) break;
    if (s.compare(at + 4, 4, type) == 0) return s.substr(at + 8, size - 8);
    at += size;
  }
  return {};
}

// The hvcC box and the coded data of the one image of a file heif-enc wrote.
struct coded_tile {
  std::string hvcc_box, data;
};

coded_tile tile_of(const std::string& file) {
  coded_tile t;
  const std::string meta = child(file, "meta").substr(4);
  const std::string ipco = child(child(meta, "iprp"), "ipco");
  t.hvcc_box = box("hvcC", child(ipco, "hvcC"));
  // iloc, version 0 or 1, offsets and lengths of 4 bytes: the first item's
  // extents.
  const std::string iloc = child(meta, "iloc");
  const int version = uint8_t(iloc[0]);
  const size_t base_size = uint8_t(iloc[5]) >> 4;
  size_t at = 8 + 2 + (version ? 2 : 0) + 2;  // item count, ID, method, data reference
  const uint32_t base = base_size ? read_be(iloc, at, 4) : 0;
  at += base_size;
  const uint32_t extents = read_be(iloc, at, 2);
  at += 2;
  for (uint32_t e = 0; e < extents; ++e, at += 8) {
    t.data += file.substr(base + read_be(iloc, at, 4), read_be(iloc, at + 4, 4));
  }
  return t;
}

// A HEIF file whose primary image is a grid of `columns` x `rows` tiles
// (given row by row), shown at width x height: the grid's description in
// idat, the tiles in mdat, each with its own hvcC.
std::string grid_file(const std::vector<coded_tile>& tiles, uint32_t columns, uint32_t rows,
                      uint32_t tile_side, uint32_t width, uint32_t height) {
  const uint32_t n = uint32_t(tiles.size());
  const std::string grid = {0, 0, char(rows - 1), char(columns - 1)};
  const std::string description = grid + be16(width) + be16(height);
  std::string infe = full_box("infe", 2, 0, be16(1) + be16(0) + "grid" + '\0');
  std::string references = be16(1) + be16(n);
  std::string properties, associations = be16(1) + char(1) + char(0x80 | (n + 2));
  for (uint32_t i = 0; i < n; ++i) {
    infe += full_box("infe", 2, 1, be16(i + 2) + be16(0) + "hvc1" + '\0');  // hidden
    references += be16(i + 2);
    properties += tiles[i].hvcc_box;
    associations += be16(i + 2) + char(2) + char(0x80 | (i + 1)) + char(n + 1);
  }
  properties += full_box("ispe", 0, 0, be32(tile_side) + be32(tile_side));
  properties += full_box("ispe", 0, 0, be32(width) + be32(height));
  const std::string ftyp = box("ftyp", std::string("heic") + be32(0) + "mif1heic");
  const auto meta = [&](uint32_t mdat_data) {
    // iloc version 1: the grid's description from idat, the tiles from the file.
    std::string items =
        be16(1) + be16(1) + be16(0) + be16(1) + be32(0) + be32(uint32_t(description.size()));
    for (uint32_t i = 0; i < n; ++i) {
      items += be16(i + 2) + be16(0) + be16(0) + be16(1) + be32(mdat_data) +
               be32(uint32_t(tiles[i].data.size()));
      mdat_data += uint32_t(tiles[i].data.size());
    }
    return full_box(
        "meta", 0, 0,
        full_box("hdlr", 0, 0, std::string(4, '\0') + "pict" + std::string(13, '\0')) +
            full_box("pitm", 0, 0, be16(1)) + full_box("iinf", 0, 0, be16(n + 1) + infe) +
            full_box("iref", 0, 0, box("dimg", references)) +
            box("iprp",
                box("ipco", properties) + full_box("ipma", 0, 0, be32(n + 1) + associations)) +
            full_box("iloc", 1, 0, std::string{0x44, 0} + be16(n + 1) + items) +
            box("idat", description));
  };
  const uint32_t mdat_data = uint32_t(ftyp.size() + meta(0).size() + 8);
  std::string mdat;
  for (const coded_tile& t : tiles) mdat += t.data;
  return ftyp + meta(mdat_data) + box("mdat", mdat);
}

class HeifGrid : public testing::TestWithParam<int> {};

// A 2 x 2 grid of 64 px tiles shown at 120 x 100: the picture is the tiles
// as we decode them alone, put side by side and cut to that size; and it is
// as near heif-convert's as the single pictures of the table above are.
TEST_P(HeifGrid, IsItsTilesPutTogether) {
  const int bits = GetParam();
  if (!have_tools(false)) return;
  temp_dir dir;
  const uint32_t side = 64, width = 120, height = 100;
  const rgba_picture whole = make_pattern(2 * side, 2 * side, false);
  std::vector<coded_tile> tiles;
  std::vector<rgba_picture> decoded;
  for (uint32_t ty = 0; ty < 2; ++ty) {
    for (uint32_t tx = 0; tx < 2; ++tx) {
      png_spec recipe;
      recipe.width = recipe.height = side;
      recipe.colour_type = png_rgb;
      recipe.bit_depth = bits > 8 ? 16 : 8;
      for (uint32_t y = 0; y < side; ++y) {
        for (uint32_t x = 0; x < side; ++x) {
          const uint8_t* p =
              whole.pixels.data() + ((ty * side + y) * whole.width + tx * side + x) * 4;
          for (int c = 0; c < 3; ++c)
            recipe.samples.push_back(bits > 8 ? uint16_t(p[c] * 257) : p[c]);
        }
      }
      const std::string png = dir / "tile.png", heic = dir / "tile.heic";
      write_bytes(png, make_png(recipe));
      if (!run_tool("heif-enc", {"-b", std::to_string(bits), png, "-o", heic})) return;
      const std::vector<uint8_t> bytes = read_bytes(heic);
      tiles.push_back(tile_of(std::string(bytes.begin(), bytes.end())));
      decoded.push_back(decode_ok(heic));
      ASSERT_EQ(decoded.back().width, side);
    }
  }
  const std::string file = dir / "grid.heic";
  const std::string grid = grid_file(tiles, 2, 2, side, width, height);
  write_bytes(file, std::vector<uint8_t>(grid.begin(), grid.end()));
  rgba_picture want;
  ASSERT_FALSE(allocate_picture(width, height, want));
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const rgba_picture& tile = decoded[(y / side) * 2 + x / side];
      std::copy_n(tile.pixels.data() + ((y % side) * side + x % side) * 4, 4,
                  want.pixels.data() + (size_t{y} * width + x) * 4);
    }
  }
  const rgba_picture got = decode_ok(file);
  EXPECT_TRUE(close_enough(got, want, 0, 0));
  if (!run_tool("heif-convert", {file, dir / "theirs.png"})) return;
  EXPECT_TRUE(close_enough(got, expected_from(read_png(dir / "theirs.png"), bits), 6, 2.0));
}

INSTANTIATE_TEST_SUITE_P(Depths, HeifGrid, testing::Values(8, 10),
                         [](const auto& p) { return std::to_string(p.param) + "_bits"; });

}  // namespace
}  // namespace iconmill::test
