// Structure of the icons we write, checked field by field against what icon
// readers depend on, the PNG entry decoded by libspng, and the AND mask that
// readers of 32-bit entries ignore.

#include "image/ico/encode_ico.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstring>

#include "image/scale/scale.h"
#include "png_to_ico_multi.h"

namespace iconmill {
namespace {

uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return b.at(at) | b.at(at + 1) << 8; }
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

rgba_picture test_picture(uint32_t w, uint32_t h) {
  rgba_picture p{w, h, pixel_buffer(size_t{w} * h * 4)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* q = &p.pixels[(size_t{y} * w + x) * 4];
      q[0] = uint8_t(x * 255 / w);
      q[1] = uint8_t(y * 255 / h);
      q[2] = uint8_t((x ^ y) & 0xff);
      // A transparent corner, a soft band and an opaque rest.
      uint8_t alpha = 255;
      if (x < w / 4 && y < h / 4) alpha = 0;
      if (y > h * 3 / 4) alpha = uint8_t(x * 255 / w);
      q[3] = alpha;
    }
  }
  return p;
}

struct entry {
  uint32_t width, height, colours, reserved, planes, bits, bytes, offset;
};

std::vector<entry> directory(const std::vector<uint8_t>& ico) {
  EXPECT_EQ(le16(ico, 0), 0u);
  EXPECT_EQ(le16(ico, 2), 1u);
  std::vector<entry> entries(le16(ico, 4));
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = 6 + 16 * i;
    entries[i] = {ico.at(at),        ico.at(at + 1),    ico.at(at + 2),    ico.at(at + 3),
                  le16(ico, at + 4), le16(ico, at + 6), le32(ico, at + 8), le32(ico, at + 12)};
  }
  return entries;
}

rgba_picture decode_png_entry(const uint8_t* data, size_t size, spng_ihdr& ihdr) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, data, size);
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  size_t out_size = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &out_size), 0);
  rgba_picture p{ihdr.width, ihdr.height, pixel_buffer(out_size)};
  EXPECT_EQ(spng_decode_image(ctx, p.pixels.data(), out_size, SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  return p;
}

// The icon the tool writes of `picture` at `square_sizes`.
std::vector<uint8_t> icon_of(const rgba_picture& picture, std::span<const uint32_t> square_sizes) {
  return encode_ico(scale_to_squares(picture, square_sizes), windows_icon);
}

TEST(EncodeIco, DirectoryIsTruthfulAndEntriesTileTheFile) {
  const std::vector<uint8_t> ico = icon_of(test_picture(300, 200), sizes);
  const std::vector<entry> entries = directory(ico);
  ASSERT_EQ(entries.size(), sizes.size());
  size_t expected_offset = 6 + 16 * entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const entry& e = entries[i];
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(e.width, sizes[i] % 256);
    EXPECT_EQ(e.height, sizes[i] % 256);
    EXPECT_EQ(e.colours, 0u);
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(e.planes, 1u);
    EXPECT_EQ(e.bits, 32u);
    EXPECT_EQ(e.offset, expected_offset);  // in order, no gaps, no overlap
    expected_offset += e.bytes;
  }
  EXPECT_EQ(expected_offset, ico.size());  // byte counts are exact
}

TEST(EncodeIco, LargeEntryIsAnRgbaPngOfTheScaledPicture) {
  const rgba_picture source = test_picture(300, 200);
  const std::vector<uint8_t> ico = icon_of(source, sizes);
  const entry e = directory(ico)[0];
  ASSERT_EQ(std::memcmp(ico.data() + e.offset, "\x89PNG\r\n\x1a\n", 8), 0);
  spng_ihdr ihdr{};
  const rgba_picture decoded = decode_png_entry(ico.data() + e.offset, e.bytes, ihdr);
  EXPECT_EQ(ihdr.width, 256u);
  EXPECT_EQ(ihdr.height, 256u);
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(ihdr.bit_depth, 8);
  EXPECT_EQ(ihdr.interlace_method, 0);
  const uint32_t size[] = {256};
  EXPECT_EQ(decoded.pixels, scale_to_squares(source, size)[0].pixels);
}

// How each entry is stored comes with the sizes, in the layout handed down.
TEST(EncodeIco, TheLayoutSaysWhichEntriesArePng) {
  const uint32_t square_sizes[] = {16, 48, 32};
  const icon_layout layout{square_sizes, 32};
  const std::vector<uint8_t> ico =
      encode_ico(scale_to_squares(test_picture(100, 80), square_sizes), layout);
  const std::vector<entry> entries = directory(ico);
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(square_sizes[i]);
    const bool png = std::memcmp(ico.data() + entries[i].offset, "\x89PNG", 4) == 0;
    EXPECT_EQ(png, square_sizes[i] >= 32);
  }
}

TEST(EncodeIco, PngEntryOfAnOpaqueGreyPictureIsStillRgba) {
  rgba_picture grey{64, 64, pixel_buffer(64 * 64 * 4, 128)};
  for (size_t i = 3; i < grey.pixels.size(); i += 4) grey.pixels[i] = 255;
  const uint32_t only_256[] = {256};
  const std::vector<uint8_t> ico = icon_of(grey, only_256);
  spng_ihdr ihdr{};
  decode_png_entry(ico.data() + 22, ico.size() - 22, ihdr);
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(ihdr.bit_depth, 8);
}

// What the independent readers of our icons cannot see: Pillow, ImageMagick
// and icotool take a 32-bit entry's alpha and ignore its AND mask, which is
// what Windows draws with where it cannot blend, and the header fields they
// skip. The mask marks exactly the fully transparent pixels, bottom-up as
// the colours are, each row padded with clear bits to 32; an entry's colour
// bytes and the header fields that place and size them are held to readers
// in tests/independent_readers.py and to tests/icon_structure.h.
TEST(EncodeIco, AndMaskMarksExactlyTheFullyTransparentPixels) {
  // The icon's bitmap sides, and sides whose rows end inside a mask byte.
  const uint32_t sides[] = {16, 48, 1, 33};
  const icon_layout bitmaps_only{sides};
  // Alpha 0 beside alphas a threshold would take for it, in a pattern that
  // shifts from row to row, so that rows read in the wrong order differ.
  const uint8_t alphas[] = {0, 1, 128, 254, 255};
  const auto alpha_at = [&](uint32_t x, uint32_t y) { return alphas[(x + 2 * y) % 5]; };
  std::vector<rgba_picture> squares;
  for (const uint32_t s : sides) {
    rgba_picture p{s, s, pixel_buffer(size_t{s} * s * 4, 200)};  // colour under every alpha
    for (uint32_t y = 0; y < s; ++y) {
      for (uint32_t x = 0; x < s; ++x) p.pixels[(size_t{y} * s + x) * 4 + 3] = alpha_at(x, y);
    }
    squares.push_back(std::move(p));
  }
  const std::vector<uint8_t> ico = encode_ico(squares, bitmaps_only);
  const std::vector<entry> entries = directory(ico);
  ASSERT_EQ(entries.size(), std::size(sides));
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint32_t s = sides[i];
    SCOPED_TRACE(s);
    const size_t at = entries[i].offset;
    EXPECT_EQ(le32(ico, at + 20), s * s * 4);  // the colours' bytes, without the mask
    for (size_t f = 24; f < 40; f += 4) EXPECT_EQ(le32(ico, at + f), 0u);  // resolution, palette
    const uint32_t stride = (s + 31) / 32 * 4;
    ASSERT_EQ(entries[i].bytes, 40 + s * s * 4 + stride * s);
    const size_t mask = at + 40 + size_t{s} * s * 4;
    for (uint32_t y = 0; y < s; ++y) {
      const size_t row = mask + size_t{s - 1 - y} * stride;  // bottom-up
      for (uint32_t x = 0; x < stride * 8; ++x) {
        const bool set = ico[row + x / 8] & (0x80 >> (x % 8));
        ASSERT_EQ(set, x < s && alpha_at(x, y) == 0) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace iconmill
