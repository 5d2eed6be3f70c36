// Y'CbCr planes to RGBA: reference colours of each matrix and range, high
// bit depths, chroma upsampling at the edges, alpha, and the refusals.

#include "image/yuv/yuv_to_rgba.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "image/picture.h"

namespace iconmill::test {
namespace {

// Planes filled with one value each (Y, Cb, Cr, alpha), at `depth` bits.
struct flat_planes {
  std::vector<uint16_t> y, cb, cr, a;
  yuv_image image;

  flat_planes(uint32_t w, uint32_t h, uint32_t depth, std::array<uint32_t, 4> values,
              uint32_t shift_x = 0, uint32_t shift_y = 0)
      : y(size_t{w} * h, uint16_t(values[0])),
        cb(size_t{w} * h, uint16_t(values[1])),
        cr(size_t{w} * h, uint16_t(values[2])),
        a(size_t{w} * h, uint16_t(values[3])) {
    image.width = w, image.height = h, image.depth = depth;
    image.chroma_shift_x = shift_x, image.chroma_shift_y = shift_y;
    // 8-bit planes are read as bytes: pack the low bytes at the front.
    const auto plane = [&](std::vector<uint16_t>& v) -> const uint8_t* {
      if (depth > 8) return reinterpret_cast<const uint8_t*>(v.data());
      auto* bytes = reinterpret_cast<uint8_t*>(v.data());
      for (size_t i = 0; i < v.size(); ++i) bytes[i] = uint8_t(v[i]);
      return bytes;
    };
    const size_t sample_bytes = depth > 8 ? 2 : 1;
    const uint32_t cw = (w + shift_x) >> shift_x;
    image.planes[0] = plane(y), image.strides[0] = w * sample_bytes;
    image.planes[1] = plane(cb), image.strides[1] = cw * sample_bytes;
    image.planes[2] = plane(cr), image.strides[2] = cw * sample_bytes;
    image.alpha = plane(a), image.alpha_stride = w * sample_bytes;
    image.alpha_depth = depth;
  }
};

rgba_picture convert(const yuv_image& image) {
  rgba_picture out;
  picture_sink sink(out);
  const error e = deliver_yuv("TEST", image, sink);
  EXPECT_FALSE(e) << error_text(e);
  return out;
}

std::array<int, 4> pixel(const rgba_picture& p, uint32_t x, uint32_t y) {
  const uint8_t* q = p.pixels.data() + (size_t{y} * p.width + x) * 4;
  return {q[0], q[1], q[2], q[3]};
}

struct colour_case {
  const char* name;
  uint32_t matrix;
  bool full_range;
  uint32_t depth;
  std::array<uint32_t, 4> yuva;
  std::array<int, 4> rgba;
};

class YuvColours : public testing::TestWithParam<colour_case> {};

TEST_P(YuvColours, ConvertsToTheReferenceColour) {
  const colour_case& c = GetParam();
  flat_planes planes(3, 2, c.depth, c.yuva);
  planes.image.matrix_coefficients = c.matrix;
  planes.image.full_range = c.full_range;
  const rgba_picture out = convert(planes.image);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(pixel(out, x, y), c.rgba) << x << "," << y;
  }
}

// Reference values worked out by hand from each matrix's definition.
INSTANTIATE_TEST_SUITE_P(
    Table, YuvColours,
    testing::Values(
        colour_case{"LimitedBlack601", 6, false, 8, {16, 128, 128, 255}, {0, 0, 0, 255}},
        colour_case{"LimitedWhite601", 6, false, 8, {235, 128, 128, 255}, {255, 255, 255, 255}},
        colour_case{"LimitedBelowBlackClamps", 6, false, 8, {0, 128, 128, 255}, {0, 0, 0, 255}},
        // BT.601 full range red: Y = 0.299 * 255, Cb = 128 - 0.1687 * 255, Cr = 255.
        colour_case{"FullRed601", 6, true, 8, {76, 85, 255, 255}, {254, 0, 0, 255}},
        // BT.709 full range mid grey.
        colour_case{"FullGrey709", 1, true, 8, {128, 128, 128, 255}, {128, 128, 128, 255}},
        // 10 bits: 940 is limited-range white, 64 black.
        colour_case{"TenBitWhite", 9, false, 10, {940, 512, 512, 1023}, {255, 255, 255, 255}},
        colour_case{"TenBitMid", 1, true, 10, {512, 512, 512, 1023}, {128, 128, 128, 255}},
        // 12 bits full range, alpha at half.
        colour_case{
            "TwelveBitHalfAlpha", 6, true, 12, {4095, 2048, 2048, 2048}, {255, 255, 255, 128}},
        // Identity: G in Y, B in Cb, R in Cr.
        colour_case{"IdentityGbr", 0, true, 8, {10, 20, 30, 255}, {30, 10, 20, 255}},
        // YCgCo: Y = 128, Cg = 128 + 64, Co = 128: green-heavy.
        colour_case{"YCgCo", 8, true, 8, {128, 192, 128, 255}, {64, 192, 64, 255}}),
    [](const testing::TestParamInfo<colour_case>& p) { return std::string(p.param.name); });

TEST(YuvToRgba, MonochromeIsGrey) {
  flat_planes planes(2, 2, 8, {200, 0, 0, 255});
  planes.image.monochrome = true;
  planes.image.planes[1] = planes.image.planes[2] = nullptr;
  EXPECT_EQ(pixel(convert(planes.image), 1, 1), (std::array<int, 4>{200, 200, 200, 255}));
}

TEST(YuvToRgba, PremultipliedAlphaIsUndone) {
  // Full-range grey 64 under alpha 128 is straight grey 128.
  flat_planes planes(1, 1, 8, {64, 128, 128, 128});
  planes.image.alpha_premultiplied = true;
  EXPECT_EQ(pixel(convert(planes.image), 0, 0), (std::array<int, 4>{128, 128, 128, 128}));
  flat_planes clear(1, 1, 8, {64, 128, 128, 0});
  clear.image.alpha_premultiplied = true;
  EXPECT_EQ(pixel(convert(clear.image), 0, 0), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST(YuvToRgba, ChromaIsUpsampledBilinearlyWithEdgesRepeated) {
  // 4:2:0, 3 x 3 luma (chroma 2 x 2), identity matrix so that R = Cr:
  // Cr = [0 64; 128 255]. Output x = 0 lies under chroma 0 wholly at the
  // edge; x = 1 takes 3/4 of column 0 and 1/4 of column 1; x = 2, 3/4 of
  // column 1 and 1/4 of column 0.
  flat_planes planes(3, 3, 8, {0, 0, 0, 255}, 1, 1);
  uint8_t* cr = const_cast<uint8_t*>(planes.image.planes[2]);
  cr[0] = 0, cr[1] = 64, cr[2] = 128, cr[3] = 255;
  planes.image.matrix_coefficients = 0;
  const rgba_picture out = convert(planes.image);
  const auto red = [&](uint32_t x, uint32_t y) { return pixel(out, x, y)[0]; };
  EXPECT_EQ(red(0, 0), 0);
  EXPECT_EQ(red(1, 0), 16);  // (3 * 0 + 64) / 4
  EXPECT_EQ(red(2, 0), 48);  // (3 * 64 + 0) / 4
  EXPECT_EQ(red(0, 1), 32);  // rows: 3/4 of row 0, 1/4 of row 1
  // 3/4 of row 1 and 1/4 of row 0, then 3/4 of column 1 and 1/4 of column 0:
  // (9 * 255 + 3 * 128 + 3 * 64 + 1 * 0) / 16 = 179.4.
  EXPECT_EQ(red(2, 2), 179);
}

// Planes of random samples at `depth` bits, rows padded past their width.
struct random_planes {
  std::vector<uint8_t> bytes[4];
  yuv_image image;

  random_planes(uint32_t w, uint32_t h, uint32_t depth, uint32_t shift_x, uint32_t shift_y,
                uint32_t alpha_depth, uint32_t seed) {
    image.width = w, image.height = h, image.depth = depth;
    image.chroma_shift_x = shift_x, image.chroma_shift_y = shift_y;
    uint32_t state = seed * 2654435761u + 1;
    const auto fill = [&](int i, uint32_t pw, uint32_t ph, uint32_t bits) {
      const size_t sample_bytes = bits > 8 ? 2 : 1;
      const size_t stride = (pw + 3) * sample_bytes;
      bytes[i].resize(stride * ph);
      for (size_t at = 0; at + sample_bytes <= bytes[i].size(); at += sample_bytes) {
        state = state * 1664525u + 1013904223u;
        // Mostly in range, now and then a value past it (stray high bits).
        uint32_t v = (state >> 8) & ((1u << bits) - 1);
        if ((state & 0xFF) == 7 && bits > 8) v = state >> 16;
        if (sample_bytes == 1) {
          bytes[i][at] = uint8_t(v);
        } else {
          const uint16_t v16 = uint16_t(v);
          std::memcpy(&bytes[i][at], &v16, 2);
        }
      }
      return stride;
    };
    const uint32_t cw = (w + shift_x) >> shift_x, ch = (h + shift_y) >> shift_y;
    image.strides[0] = fill(0, w, h, depth);
    image.strides[1] = fill(1, cw, ch, depth);
    image.strides[2] = fill(2, cw, ch, depth);
    for (int i = 0; i < 3; ++i) image.planes[i] = bytes[i].data();
    if (alpha_depth) {
      image.alpha_stride = fill(3, w, h, alpha_depth);
      image.alpha = bytes[3].data();
      image.alpha_depth = alpha_depth;
    }
  }
};

struct twin_case {
  const char* name;
  uint32_t depth, shift_x, shift_y;
  bool monochrome;
  uint32_t matrix;
  bool full_range;
  uint32_t alpha_depth;  // 0: none
  bool alpha_full_range, premultiplied;
};

class YuvTwins : public testing::TestWithParam<twin_case> {};

// deliver_yuv() arranges the arithmetic of deliver_yuv_plain() for speed:
// the two give the same bytes at every size, odd ones and single rows and
// columns included, where the chroma edges are repeated.
TEST_P(YuvTwins, FastAndPlainGiveTheSameBytes) {
  const twin_case& c = GetParam();
  const uint32_t sizes[][2] = {{1, 1}, {1, 5}, {6, 1}, {2, 2}, {7, 5}, {45, 38}, {64, 33}};
  uint32_t seed = 1;
  for (const auto& size : sizes) {
    random_planes planes(size[0], size[1], c.depth, c.shift_x, c.shift_y, c.alpha_depth, seed++);
    planes.image.monochrome = c.monochrome;
    planes.image.matrix_coefficients = c.matrix;
    planes.image.full_range = c.full_range;
    planes.image.alpha_full_range = c.alpha_full_range;
    planes.image.alpha_premultiplied = c.premultiplied;
    rgba_picture fast, plain;
    picture_sink fast_sink(fast), plain_sink(plain);
    ASSERT_FALSE(deliver_yuv("TEST", planes.image, fast_sink));
    ASSERT_FALSE(deliver_yuv_plain("TEST", planes.image, plain_sink));
    ASSERT_EQ(fast.pixels.size(), plain.pixels.size());
    for (size_t i = 0; i < fast.pixels.size(); ++i) {
      ASSERT_EQ(int(fast.pixels[i]), int(plain.pixels[i]))
          << size[0] << "x" << size[1] << ": channel " << i % 4 << " of pixel " << i / 4;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, YuvTwins,
    testing::Values(twin_case{"Bt601Full420", 8, 1, 1, false, 6, true, 0, true, false},
                    twin_case{"Bt709Limited420", 8, 1, 1, false, 1, false, 0, true, false},
                    twin_case{"Bt601Full422", 8, 1, 0, false, 6, true, 0, true, false},
                    twin_case{"Bt709Full444Alpha", 8, 0, 0, false, 1, true, 8, true, false},
                    twin_case{"Premultiplied420", 8, 1, 1, false, 6, true, 8, true, true},
                    twin_case{"LimitedAlpha", 8, 1, 1, false, 6, true, 8, false, false},
                    twin_case{"Identity444", 8, 0, 0, false, 0, true, 0, true, false},
                    twin_case{"Identity420", 8, 1, 1, false, 0, true, 0, true, false},
                    twin_case{"YCgCo420", 8, 1, 1, false, 8, true, 0, true, false},
                    twin_case{"Fcc420", 8, 1, 1, false, 4, false, 0, true, false},
                    twin_case{"Smpte240m444", 8, 0, 0, false, 7, true, 0, true, false},
                    twin_case{"Monochrome", 8, 0, 0, true, 2, false, 8, true, true},
                    twin_case{"TenBit420Alpha", 10, 1, 1, false, 9, false, 10, true, false},
                    twin_case{"TenBit444Premultiplied", 10, 0, 0, false, 1, true, 10, true, true},
                    twin_case{"TwelveBit420", 12, 1, 1, false, 6, true, 12, false, false},
                    twin_case{"TwelveBit422", 12, 1, 0, false, 10, false, 0, true, false},
                    twin_case{"SixteenBit420", 16, 1, 1, false, 1, true, 16, true, true},
                    twin_case{"TenBitMonochrome", 10, 1, 1, true, 2, true, 0, true, false},
                    twin_case{"EightBitColourTenBitAlpha", 8, 1, 1, false, 6, true, 10, true,
                              true}),
    [](const testing::TestParamInfo<twin_case>& p) { return std::string(p.param.name); });

TEST(YuvToRgba, RefusesWhatItDoesNotConvert) {
  flat_planes planes(2, 2, 8, {0, 0, 0, 255});
  planes.image.matrix_coefficients = 14;  // ICtCp
  rgba_picture out;
  picture_sink sink(out);
  EXPECT_EQ(error_text(deliver_yuv("AVIF", planes.image, sink)),
            "unsupported image: AVIF: matrix coefficients 14 are not read (BT.601, BT.709, "
            "BT.2020, SMPTE 240M, FCC, YCgCo and identity are)");
  planes.image.matrix_coefficients = 1;
  planes.image.width = 0;
  EXPECT_EQ(deliver_yuv("AVIF", planes.image, sink).code, error_code::empty_picture);
}

}  // namespace
}  // namespace iconmill::test
