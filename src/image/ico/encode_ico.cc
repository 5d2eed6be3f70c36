#include "image/ico/encode_ico.h"

#include <algorithm>
#include <cstddef>

#include "image/byte_writer.h"
#include "image/ico/icon_layout.h"
#include "image/png/encode_png.h"

namespace iconmill {

namespace {

constexpr uint32_t bitmapinfoheader_size = 40;

// The bytes of a DIB entry (below) of w x h pixels.
size_t dib_size(uint32_t w, uint32_t h) {
  return bitmapinfoheader_size + size_t{w} * h * 4 + size_t{(w + 31) / 32 * 4} * h;
}

// Appends a 32-bit DIB as icons store it: BITMAPINFOHEADER with the height
// doubled (colour bitmap plus AND mask), bottom-up BGRA rows, then the AND
// mask, 1 bit per pixel, bottom-up, each row padded to 32 bits, bit set where
// the pixel is fully transparent (read by anything that draws with the mask
// alone).
void encode_dib(const rgba_picture& p, std::vector<uint8_t>& out) {
  const uint32_t w = p.width, h = p.height;
  const uint32_t colour_bytes = w * h * 4;
  const uint32_t mask_stride = (w + 31) / 32 * 4;
  put_le32(out, bitmapinfoheader_size);
  put_le32(out, w);
  put_le32(out, h * 2);
  put_le16(out, 1);   // planes
  put_le16(out, 32);  // bits per pixel
  put_le32(out, 0);   // BI_RGB
  put_le32(out, colour_bytes);
  for (int i = 0; i < 4; ++i) put_le32(out, 0);  // resolution, palette sizes
  const size_t start = out.size();
  out.resize(start + colour_bytes + size_t{mask_stride} * h);  // the mask's bits cleared
  uint8_t* colour = out.data() + start;
  uint8_t* mask = colour + colour_bytes;
  for (uint32_t y = h; y-- > 0; mask += mask_stride, colour += size_t{w} * 4) {
    const uint8_t* row = p.pixels.data() + size_t{y} * w * 4;
    for (size_t i = 0; i < size_t{w} * 4; i += 4) {
      colour[i] = row[i + 2];
      colour[i + 1] = row[i + 1];
      colour[i + 2] = row[i];
      colour[i + 3] = row[i + 3];
    }
    for (uint32_t x = 0; x < w; ++x) {
      mask[x / 8] = uint8_t(mask[x / 8] | (row[size_t{x} * 4 + 3] == 0) << (7 - x % 8));
    }
  }
}

}  // namespace

std::vector<uint8_t> encode_ico(std::span<const rgba_picture> scaled, const icon_layout& layout) {
  // The directory first, its entries filled in as the images are appended.
  const size_t directory = icon_directory_bytes(scaled.size());
  size_t expected = directory;
  for (const rgba_picture& p : scaled) {
    // A PNG entry is taken at the size of its DIB, which it rarely exceeds.
    expected += dib_size(p.width, p.height);
  }
  std::vector<uint8_t> out;
  out.reserve(expected);
  put_le16(out, 0);  // reserved
  put_le16(out, 1);  // icon
  put_le16(out, uint32_t(scaled.size()));
  out.resize(directory);
  for (size_t i = 0; i < scaled.size(); ++i) {
    const rgba_picture& p = scaled[i];
    const size_t offset = out.size();
    if (p.width >= layout.png_from) {
      encode_png(p, out);
    } else {
      encode_dib(p, out);
    }
    std::vector<uint8_t> entry;
    const uint32_t size = p.width;
    entry.push_back(uint8_t(size >= 256 ? 0 : size));  // 0 stands for 256
    entry.push_back(uint8_t(size >= 256 ? 0 : size));
    entry.push_back(0);   // colour count: none below 8 bpp
    entry.push_back(0);   // reserved
    put_le16(entry, 1);   // planes
    put_le16(entry, 32);  // bits per pixel, PNG entries included
    put_le32(entry, uint32_t(out.size() - offset));
    put_le32(entry, uint32_t(offset));
    std::copy(entry.begin(), entry.end(), out.begin() + ptrdiff_t(icon_directory_bytes(i)));
  }
  return out;
}

}  // namespace iconmill
