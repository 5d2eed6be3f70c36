#include "image/png/encode_png.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "image/byte_writer.h"
#include "image/png/filters.h"
#include "image/png/image_deflate.h"
#include "image/png/signature.h"

namespace iconmill {

namespace {

constexpr int bytes_per_pixel = 4;

void put_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size) {
  put_be32(out, uint32_t(size));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  put_be32(out, crc32_of(out.data() + start, size + 4));
}

}  // namespace

std::vector<uint8_t> encode_png(const rgba_picture& picture) {
  const size_t stride = size_t{picture.width} * bytes_per_pixel;
  const std::vector<uint8_t> zero_row(stride, 0);
  // The filtered rows, then the file, in one buffer of pixel memory (often
  // the decoder's, its pages already there). Not zeroed: every byte of the
  // rows is written, and of the file only what the stream fills is touched.
  image_deflater z;
  const size_t filtered_size = (stride + 1) * picture.height;
  const size_t idat_capacity = z.bound(filtered_size);
  // Before the stream: the signature, the IHDR chunk, IDAT's length and
  // type; after it: IDAT's CRC and the IEND chunk.
  constexpr size_t head = png::signature.size() + 25 + 8;
  constexpr size_t tail = 4 + 12;
  scratch_buffer buffer(filtered_size + head + idat_capacity + tail);
  uint8_t* const filtered = buffer.data();
  uint8_t* const file = filtered + filtered_size;
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.pixels.data() + y * stride;
    png::filter_row(row, y ? row - stride : zero_row.data(), stride, filtered + y * (stride + 1));
  }

  // The settings come from a band of 32 rows from the middle.
  const uint32_t band_rows = std::min<uint32_t>(picture.height, 32);
  const size_t band_start = (picture.height - band_rows) / 2 * (stride + 1);
  z.choose({filtered + band_start, band_rows * (stride + 1)});

  // The file, with the stream written straight into its IDAT chunk.
  std::vector<uint8_t> start(png::signature.begin(), png::signature.end());
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, picture.width);
  put_be32(ihdr, picture.height);
  ihdr.insert(ihdr.end(),
              {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  put_chunk(start, "IHDR", ihdr.data(), ihdr.size());
  std::memcpy(file, start.data(), start.size());

  uint8_t* const idat = file + head;
  const size_t idat_size = z.compress({filtered, filtered_size}, idat, idat_capacity);
  uint8_t* p = idat - 8;
  store_be32(p, uint32_t(idat_size));
  std::memcpy(p + 4, "IDAT", 4);
  store_be32(idat + idat_size, crc32_of(p + 4, idat_size + 4));
  static const uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  std::memcpy(idat + idat_size + 4, iend, sizeof iend);
  const size_t total = head + idat_size + 4 + sizeof iend;
  return std::vector<uint8_t>(file, file + total);
}

}  // namespace iconmill
