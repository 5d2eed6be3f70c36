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

void encode_png(const rgba_picture& picture, std::vector<uint8_t>& out) {
  const size_t stride = size_t{picture.width} * bytes_per_pixel;
  // The filtered rows, then the row of zeros above the first, then the
  // stream, in one buffer of pixel memory (often the decoder's, its pages
  // already there). Not zeroed: the rows are all written, the zeros are, and
  // of the stream's room only what the stream fills is touched.
  image_deflater z;
  const size_t filtered_size = (stride + 1) * picture.height;
  const size_t capacity = z.bound(filtered_size);
  scratch_buffer buffer(filtered_size + stride + capacity);
  uint8_t* const filtered = buffer.data();
  uint8_t* const zeros = filtered + filtered_size;
  uint8_t* const stream = zeros + stride;
  std::memset(zeros, 0, stride);
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.pixels.data() + y * stride;
    png::filter_row(row, y ? row - stride : zeros, stride, filtered + y * (stride + 1));
  }

  // The settings come from a band of 32 rows from the middle, compressed
  // where the stream goes next.
  const uint32_t band_rows = std::min<uint32_t>(picture.height, 32);
  const size_t band_start = (picture.height - band_rows) / 2 * (stride + 1);
  z.choose({filtered + band_start, band_rows * (stride + 1)}, stream);
  const size_t stream_size = z.compress({filtered, filtered_size}, stream, capacity);

  out.insert(out.end(), png::signature.begin(), png::signature.end());
  uint8_t ihdr[13];
  store_be32(ihdr, picture.width);
  store_be32(ihdr + 4, picture.height);
  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  const uint8_t format[5] = {8, 6, 0, 0, 0};
  std::memcpy(ihdr + 8, format, sizeof format);
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);
  put_chunk(out, "IDAT", stream, stream_size);
  put_chunk(out, "IEND", nullptr, 0);
}

}  // namespace iconmill
