// AVIF and HEIF decoded against the libraries' own tools: files made by
// avifenc and heif-enc from PNGs written here, decoded by us and by avifdec
// or heif-convert (read back with libspng), pixel for pixel.

#include <gtest/gtest.h>
#include <spng.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "image/decode/decode_image.h"
#include "image/decode/decoders.h"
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
  png_spec spec;
  spec.width = width;
  spec.height = height;
  spec.colour_type = alpha ? png_rgba : png_rgb;
  spec.bit_depth = 16;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      spec.samples.push_back(uint16_t(x * 65535 / (width - 1)));
      spec.samples.push_back(uint16_t(y * 65535 / (height - 1) ^ (x * 37 & 0xFF)));
      spec.samples.push_back(uint16_t((x + y) * 997 % 65536));
      if (alpha)
        spec.samples.push_back(uint16_t((x * 3 + y * 5) * 65535 / (width * 3 + height * 5)));
    }
  }
  return make_png(spec);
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

uint8_t divided(unsigned premultiplied_value, unsigned alpha) {
  if (alpha == 0) return 0;
  if (alpha == 255) return uint8_t(premultiplied_value);
  return uint8_t(std::min(255u, (premultiplied_value * 255 + alpha / 2) / alpha));
}

// What we must have decoded, from the library tool's PNG: 8-bit samples as
// they are; 16-bit ones, which heif-convert writes as the decoded value
// shifted left (v << (16 - bits)), taken back to `bits` bits and rounded to
// 8 as v * 255 / (2^bits - 1); for a file flagged premultiplied, which
// heif-convert writes as decoded, the colours divided by alpha.
rgba_picture expected_from(const png_pixels& png, int bits, bool divide_alpha) {
  rgba_picture out;
  EXPECT_FALSE(allocate_picture(png.width, png.height, out));
  const unsigned top = (1u << bits) - 1;
  for (size_t i = 0; i < out.pixels.size() && i < png.rgba.size(); ++i) {
    const unsigned v = png.rgba[i];
    out.pixels[i] =
        png.bit_depth == 8 ? uint8_t(v >> 8) : uint8_t(((v >> (16 - bits)) * 255 + top / 2) / top);
  }
  if (divide_alpha) {
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
      for (size_t c = 0; c < 3; ++c) {
        out.pixels[i + c] = divided(out.pixels[i + c], out.pixels[i + 3]);
      }
    }
  }
  return out;
}

testing::AssertionResult same_pixels(const rgba_picture& got, const rgba_picture& want,
                                     int tolerance) {
  if (got.width != want.width || got.height != want.height) {
    return testing::AssertionFailure() << "got " << got.width << "x" << got.height << ", expected "
                                       << want.width << "x" << want.height;
  }
  int worst = 0;
  size_t worst_at = 0;
  for (size_t i = 0; i < got.pixels.size(); ++i) {
    const int d = std::abs(int(got.pixels[i]) - int(want.pixels[i]));
    if (d > worst) worst = d, worst_at = i;
  }
  if (worst <= tolerance) return testing::AssertionSuccess();
  const size_t pixel = worst_at / 4;
  return testing::AssertionFailure()
         << "channel " << worst_at % 4 << " of pixel (" << pixel % got.width << ", "
         << pixel / got.width << ") is " << int(got.pixels[worst_at]) << ", expected "
         << int(want.pixels[worst_at]) << " (tolerance " << tolerance << ")";
}

enum class source { rgba8, rgb8, rgba16, rgb16, rgba8_premultiplied, two_pictures };

struct oracle_case {
  const char* name;
  bool avif;  // else HEIF
  source from;
  std::vector<std::string> encoder_options;
  int bits = 8;   // of the encoded file
  int tolerance;  // see the cases
};

void PrintTo(const oracle_case& c, std::ostream* os) { *os << c.name; }

class AvifHeifOracle : public testing::TestWithParam<oracle_case> {};

// Our pixels against avifdec's (8 bits: libavif rounds the deep samples in
// its own conversion, which is the one we call) or heif-convert's (libheif's
// deep samples rounded by us).
TEST_P(AvifHeifOracle, MatchesTheLibrarysOwnDecoder) {
  const oracle_case& c = GetParam();
#ifdef ICONMILL_EMULATED
  if (!c.avif) GTEST_SKIP() << "libheif does not finish decoding under qemu-user";
#endif
  const std::string encoder = c.avif ? "avifenc" : "heif-enc";
  const std::string decoder = c.avif ? "avifdec" : "heif-convert";
  if (!have_tool(encoder, c.avif ? "libavif-bin" : "libheif-examples") ||
      !have_tool(decoder, c.avif ? "libavif-bin" : "libheif-examples")) {
    return;
  }
  temp_dir dir;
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
  if (c.avif) {
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.push_back(file);
  } else {
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {"-o", file});
  }
  if (!run_tool(encoder, args)) return;
  const std::string theirs = dir / "theirs.png";
  if (!run_tool(decoder, c.avif ? std::vector<std::string>{"-d", "8", file, theirs}
                                : std::vector<std::string>{file, theirs})) {
    return;
  }
  // heif-convert numbers the pictures of a file that holds several.
  const png_pixels png =
      read_png(!c.avif && c.from == source::two_pictures ? dir / "theirs-1.png" : theirs);
  const bool divide = !c.avif && c.from == source::rgba8_premultiplied;
  EXPECT_TRUE(same_pixels(decode_ok(file), expected_from(png, c.bits, divide), c.tolerance));
}

// libavif converts through libyuv where libyuv has a routine for the
// picture's depth and layout, else with its own floating-point arithmetic.
// We always ask for RGBA, which libyuv converts (the same on x86-64 and
// arm64); avifdec asks for RGB when the picture has no alpha, which at 10
// bits libyuv does not convert: there the two differ by rounding, up to 3.
// And we divide premultiplied colours by alpha ourselves, exactly in
// integers, where avifdec has libavif do it (through libyuv or in floating
// point, with other results on arm64 than on x86-64): up to 2 apart.
INSTANTIATE_TEST_SUITE_P(
    Table, AvifHeifOracle,
    testing::Values(
        oracle_case{"avif_rgba8_444", true, source::rgba8, {"-y", "444"}, 8, 0},
        oracle_case{"avif_rgba8_420", true, source::rgba8, {"-y", "420"}, 8, 0},
        oracle_case{"avif_rgba8_420_limited_range_bt709",
                    true,
                    source::rgba8,
                    {"-y", "420", "-r", "limited", "--cicp", "1/13/1"},
                    8,
                    0},
        oracle_case{"avif_rgba10_420", true, source::rgba16, {"-d", "10", "-y", "420"}, 10, 0},
        oracle_case{"avif_rgba10_444", true, source::rgba16, {"-d", "10", "-y", "444"}, 10, 0},
        oracle_case{"avif_rgba12_444", true, source::rgba16, {"-d", "12", "-y", "444"}, 12, 0},
        oracle_case{"avif_rgba12_420", true, source::rgba16, {"-d", "12", "-y", "420"}, 12, 0},
        oracle_case{"avif_lossless8", true, source::rgba8, {"-l"}, 8, 0},
        oracle_case{"avif_lossless10", true, source::rgba16, {"-l", "-d", "10"}, 10, 0},
        oracle_case{"avif_premultiplied", true, source::rgba8, {"-p"}, 8, 2},
        oracle_case{"avif_sequence_first_frame", true, source::two_pictures, {}, 8, 0},
        oracle_case{"avif_opaque8_420", true, source::rgb8, {"-y", "420"}, 8, 0},
        oracle_case{"avif_opaque10_444", true, source::rgb16, {"-d", "10", "-y", "444"}, 10, 3},
        oracle_case{"heif_rgba8_420", false, source::rgba8, {}, 8, 0},
        oracle_case{"heif_opaque8_420", false, source::rgb8, {}, 8, 0},
        oracle_case{"heif_rgba8_444", false, source::rgba8, {"-p", "chroma=444"}, 8, 0},
        oracle_case{"heif_rgba10_420", false, source::rgba16, {"-b", "10"}, 10, 0},
        oracle_case{
            "heif_opaque12_444", false, source::rgb16, {"-b", "12", "-p", "chroma=444"}, 12, 0},
        oracle_case{"heif_lossless",
                    false,
                    source::rgba8,
                    {"-L", "-p", "chroma=444", "--matrix_coefficients=0"},
                    8,
                    0},
        oracle_case{"heif_premultiplied",
                    false,
                    source::rgba8_premultiplied,
                    {"--premultiplied-alpha"},
                    8,
                    0},
        oracle_case{"heif_first_of_two_is_primary", false, source::two_pictures, {}, 8, 0}),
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
  EXPECT_TRUE(same_pixels(decode_ok(dir / "x.avif"), transformed(source, c), 0));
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

}  // namespace
}  // namespace iconmill::test
