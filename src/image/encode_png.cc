#include "image/encode_png.h"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <new>

#include "image/byte_writer.h"

namespace iconmill {

namespace {

constexpr int bytes_per_pixel = 4;

void put_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size) {
  put_be32(out, uint32_t(size));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  const uLong crc = crc32(0L, out.data() + start, uInt(size + 4));
  put_be32(out, uint32_t(crc));
}

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

// Filters one row with each of the five PNG filters and keeps the one whose
// bytes, read as signed, have the smallest sum of magnitudes: the usual
// heuristic, and a good one for icons' mix of flat areas and gradients.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, std::vector<uint8_t>& out) {
  std::array<std::vector<uint8_t>, 5> trial;
  size_t best = 0;
  uint64_t best_cost = UINT64_MAX;
  for (size_t f = 0; f < 5; ++f) {
    std::vector<uint8_t>& t = trial[f];
    t.resize(n);
    uint64_t cost = 0;
    for (size_t i = 0; i < n; ++i) {
      const int a = i >= bytes_per_pixel ? row[i - bytes_per_pixel] : 0;
      const int b = prev ? prev[i] : 0;
      const int c = prev && i >= bytes_per_pixel ? prev[i - bytes_per_pixel] : 0;
      int predicted = 0;
      switch (f) {
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = paeth(a, b, c); break;
        default: break;
      }
      t[i] = uint8_t(row[i] - predicted);
      cost += uint64_t(std::abs(int(int8_t(t[i]))));
    }
    if (cost < best_cost) {
      best_cost = cost;
      best = f;
    }
  }
  out.push_back(uint8_t(best));
  out.insert(out.end(), trial[best].begin(), trial[best].end());
}

}  // namespace

std::vector<uint8_t> encode_png(const rgba_picture& picture) {
  const size_t stride = size_t{picture.width} * bytes_per_pixel;
  std::vector<uint8_t> filtered;
  filtered.reserve((stride + 1) * picture.height);
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.pixels.data() + y * stride;
    filter_row(row, y ? row - stride : nullptr, stride, filtered);
  }

  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::vector<uint8_t> idat(deflateBound(&z, uLong(filtered.size())));
  z.next_in = filtered.data();
  z.avail_in = uInt(filtered.size());
  z.next_out = idat.data();
  z.avail_out = uInt(idat.size());
  // deflateBound() leaves room for the whole stream, so one call finishes it.
  const int status = deflate(&z, Z_FINISH);
  idat.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) std::abort();

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, picture.width);
  put_be32(ihdr, picture.height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  png.reserve(idat.size() + 64);
  put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
  put_chunk(png, "IDAT", idat.data(), idat.size());
  put_chunk(png, "IEND", nullptr, 0);
  return png;
}

}  // namespace iconmill
