#include "image/ico/encode_ico.h"

#include "image/byte_writer.h"
#include "image/ico/icon_layout.h"
#include "image/png/encode_png.h"

namespace iconmill {

namespace {

constexpr uint32_t bitmapinfoheader_size = 40;

// A 32-bit DIB as icons store it: BITMAPINFOHEADER with the height doubled
// (colour bitmap plus AND mask), bottom-up BGRA rows, then the AND mask,
// 1 bit per pixel, bottom-up, each row padded to 32 bits, bit set where the
// pixel is fully transparent (read by anything that draws with the mask alone).
std::vector<uint8_t> encode_dib(const rgba_picture& p) {
  const uint32_t w = p.width, h = p.height;
  const uint32_t colour_bytes = w * h * 4;
  const uint32_t mask_stride = (w + 31) / 32 * 4;
  std::vector<uint8_t> out;
  out.reserve(bitmapinfoheader_size + colour_bytes + mask_stride * h);
  put_le32(out, bitmapinfoheader_size);
  put_le32(out, w);
  put_le32(out, h * 2);
  put_le16(out, 1);   // planes
  put_le16(out, 32);  // bits per pixel
  put_le32(out, 0);   // BI_RGB
  put_le32(out, colour_bytes);
  for (int i = 0; i < 4; ++i) put_le32(out, 0);  // resolution, palette sizes
  for (uint32_t y = h; y-- > 0;) {
    const uint8_t* row = p.pixels.data() + size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x) {
      out.insert(out.end(), {row[x * 4 + 2], row[x * 4 + 1], row[x * 4 + 0], row[x * 4 + 3]});
    }
  }
  for (uint32_t y = h; y-- > 0;) {
    const uint8_t* row = p.pixels.data() + size_t{y} * w * 4;
    const size_t start = out.size();
    out.resize(start + mask_stride, 0);
    for (uint32_t x = 0; x < w; ++x) {
      if (row[x * 4 + 3] == 0) out[start + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
  return out;
}

}  // namespace

std::vector<uint8_t> encode_ico(std::span<const rgba_picture> scaled, const icon_layout& layout) {
  std::vector<std::vector<uint8_t>> images;
  images.reserve(scaled.size());
  for (const rgba_picture& p : scaled) {
    images.push_back(p.width >= layout.png_from ? encode_png(p) : encode_dib(p));
  }

  std::vector<uint8_t> out;
  size_t total = icon_directory_bytes(images.size());
  for (const auto& image : images) total += image.size();
  out.reserve(total);
  put_le16(out, 0);  // reserved
  put_le16(out, 1);  // icon
  put_le16(out, uint32_t(images.size()));
  uint32_t offset = uint32_t(icon_directory_bytes(images.size()));
  for (size_t i = 0; i < images.size(); ++i) {
    const uint32_t size = scaled[i].width;
    out.push_back(uint8_t(size >= 256 ? 0 : size));  // 0 stands for 256
    out.push_back(uint8_t(size >= 256 ? 0 : size));
    out.push_back(0);   // colour count: none below 8 bpp
    out.push_back(0);   // reserved
    put_le16(out, 1);   // planes
    put_le16(out, 32);  // bits per pixel, PNG entries included
    put_le32(out, uint32_t(images[i].size()));
    put_le32(out, offset);
    offset += uint32_t(images[i].size());
  }
  for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

}  // namespace iconmill
