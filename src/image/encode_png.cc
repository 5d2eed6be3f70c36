#include "image/encode_png.h"

#include <zlib.h>

#include <algorithm>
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

// The byte that PNG filter `f` stores for x, given its left (a), upper (b)
// and upper-left (c) neighbours.
uint8_t filtered(int f, int x, int a, int b, int c) {
  switch (f) {
    case 1: return uint8_t(x - a);
    case 2: return uint8_t(x - b);
    case 3: return uint8_t(x - (a + b) / 2);
    case 4: return uint8_t(x - paeth(a, b, c));
    default: return uint8_t(x);
  }
}

// Applies filter `f` to one row; `prev` is the row above, all zero for the first.
template <int f>
uint64_t apply(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  uint64_t cost = 0;
  for (size_t i = 0; i < bytes_per_pixel; ++i) {  // no left neighbours
    out[i] = filtered(f, row[i], 0, prev[i], 0);
    cost += uint64_t(std::abs(int(int8_t(out[i]))));
  }
  for (size_t i = bytes_per_pixel; i < n; ++i) {
    out[i] = filtered(f, row[i], row[i - bytes_per_pixel], prev[i], prev[i - bytes_per_pixel]);
    cost += uint64_t(std::abs(int(int8_t(out[i]))));
  }
  return cost;
}

// Filters one row with each of the five PNG filters and keeps the one whose
// bytes, read as signed, have the smallest sum of magnitudes: the usual
// heuristic, and a good one for icons' mix of flat areas and gradients.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out,
                std::vector<uint8_t>& scratch) {
  scratch.resize(n);
  uint8_t* best = out + 1;
  out[0] = 0;
  uint64_t best_cost = apply<0>(row, prev, n, best);
  uint8_t* trial = scratch.data();
  const auto consider = [&](int f, uint64_t cost) {
    if (cost >= best_cost) return;
    best_cost = cost;
    out[0] = uint8_t(f);
    std::swap(best, trial);
  };
  consider(1, apply<1>(row, prev, n, trial));
  consider(2, apply<2>(row, prev, n, trial));
  consider(3, apply<3>(row, prev, n, trial));
  consider(4, apply<4>(row, prev, n, trial));
  if (best != out + 1) std::copy(best, best + n, out + 1);
}

// A whole zlib stream of `data` at `level`.
std::vector<uint8_t> deflate_at(int level, const uint8_t* data, size_t size) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::vector<uint8_t> out(deflateBound(&z, uLong(size)));
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = uInt(size);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  // deflateBound() leaves room for the whole stream, so one call finishes it.
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) std::abort();
  return out;
}

// Flat icon artwork shrinks by a third more at level 6 than at level 1 and
// costs a few milliseconds; photographic content gains about a tenth and
// costs five times as long, as zlib searches its long match chains in vain.
// A quick level-1 pass over a band of rows tells the two apart.
int deflate_level_for(const std::vector<uint8_t>& filtered, size_t row_bytes) {
  const size_t rows = filtered.size() / row_bytes;
  const size_t band = std::min<size_t>(rows, 32);
  const size_t start = (rows - band) / 2 * row_bytes;
  const size_t sample = band * row_bytes;
  const size_t packed = deflate_at(1, filtered.data() + start, sample).size();
  // Measured on 256 px entries: icon art packs its band to 4-10 % at level 1
  // and gets level 6 (11 KB in 4 ms for a flat logo); photographs pack to 30 %
  // or more and stay at level 1 (87 KB in 4 ms instead of 77 KB in 22 ms).
  return packed * 5 > sample ? 1 : 6;
}

}  // namespace

std::vector<uint8_t> encode_png(const rgba_picture& picture) {
  const size_t stride = size_t{picture.width} * bytes_per_pixel;
  std::vector<uint8_t> filtered((stride + 1) * picture.height);
  const std::vector<uint8_t> zero_row(stride, 0);
  std::vector<uint8_t> scratch;
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.pixels.data() + y * stride;
    filter_row(row, y ? row - stride : zero_row.data(), stride,
               filtered.data() + y * (stride + 1), scratch);
  }

  const std::vector<uint8_t> idat =
      deflate_at(deflate_level_for(filtered, stride + 1), filtered.data(), filtered.size());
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
