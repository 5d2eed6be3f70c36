#include "image/png/encode_png.h"

#if defined(__SSE2__)
#include "image/png/paeth_sse2.h"
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "image/byte_writer.h"
#include "image/png/image_deflate.h"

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
    case 1:
      return uint8_t(x - a);
    case 2:
      return uint8_t(x - b);
    case 3:
      return uint8_t(x - (a + b) / 2);
    case 4:
      return uint8_t(x - paeth(a, b, c));
    default:
      return uint8_t(x);
  }
}

// The bytes of filter `f` for row[i], i >= bytes_per_pixel or not.
inline uint8_t filtered_at(int f, const uint8_t* row, const uint8_t* prev, size_t i) {
  const bool left = i >= bytes_per_pixel;
  return filtered(f, row[i], left ? row[i - bytes_per_pixel] : 0, prev[i],
                  left ? prev[i - bytes_per_pixel] : 0);
}

inline uint64_t magnitude(uint8_t v) { return uint64_t(std::abs(int(int8_t(v)))); }

#if defined(__SSE2__)
// Sixteen bytes of each filter at once, for bytes i .. i + 15.
struct filtered16 {
  __m128i none, sub, up, average, paeth;
};

filtered16 filter16(const uint8_t* row, const uint8_t* prev, size_t i) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
  // Left and upper-left neighbours; zeros left of the first pixel.
  const __m128i a =
      i ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - 4)) : _mm_slli_si128(x, 4);
  const __m128i c =
      i ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - 4)) : _mm_slli_si128(b, 4);
  // floor((a + b) / 2): the rounded-up mean less the dropped half.
  const __m128i mean =
      _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
  const __m128i low = paeth_predictor(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                      _mm_unpacklo_epi8(c, zero));
  const __m128i high = paeth_predictor(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                       _mm_unpackhi_epi8(c, zero));
  return {x, _mm_sub_epi8(x, a), _mm_sub_epi8(x, b), _mm_sub_epi8(x, mean),
          _mm_sub_epi8(x, _mm_packus_epi16(low, high))};
}

// Sum of the bytes read as signed magnitudes, in the two halves of a vector.
__m128i magnitudes16(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
}

uint64_t halves(__m128i v) {
  return uint64_t(_mm_cvtsi128_si64(v)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}
#endif

// Filters one row with each of the five PNG filters and keeps the one whose
// bytes, read as signed, have the smallest sum of magnitudes: the usual
// heuristic, and a good one for icons' mix of flat areas and gradients.
// `prev` is the row above, all zero for the first; `out` gets the filter
// type byte and the row's filtered bytes.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  uint64_t cost[5] = {0, 0, 0, 0, 0};
  size_t i = 0;
#if defined(__SSE2__)
  __m128i sums[5] = {};
  for (; i + 16 <= n; i += 16) {
    const filtered16 f = filter16(row, prev, i);
    sums[0] = _mm_add_epi64(sums[0], magnitudes16(f.none));
    sums[1] = _mm_add_epi64(sums[1], magnitudes16(f.sub));
    sums[2] = _mm_add_epi64(sums[2], magnitudes16(f.up));
    sums[3] = _mm_add_epi64(sums[3], magnitudes16(f.average));
    sums[4] = _mm_add_epi64(sums[4], magnitudes16(f.paeth));
  }
  for (int f = 0; f < 5; ++f) cost[f] = halves(sums[f]);
#endif
  const size_t vector_part = i;
  for (; i < n; ++i) {
    for (int f = 0; f < 5; ++f) cost[f] += magnitude(filtered_at(f, row, prev, i));
  }
  int best = 0;
  for (int f = 1; f < 5; ++f) {
    if (cost[f] < cost[best]) best = f;
  }
  out[0] = uint8_t(best);
  uint8_t* bytes = out + 1;
  i = 0;
#if defined(__SSE2__)
  for (; i < vector_part; i += 16) {
    const filtered16 f = filter16(row, prev, i);
    const __m128i chosen[5] = {f.none, f.sub, f.up, f.average, f.paeth};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), chosen[best]);
  }
#endif
  for (; i < n; ++i) bytes[i] = filtered_at(best, row, prev, i);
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
  constexpr size_t head = 8 + 25 + 8;  // signature, IHDR chunk, IDAT length and type
  constexpr size_t tail = 4 + 12;      // IDAT CRC, IEND chunk
  scratch_buffer buffer(filtered_size + head + idat_capacity + tail);
  uint8_t* const filtered = buffer.data();
  uint8_t* const file = filtered + filtered_size;
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.pixels.data() + y * stride;
    filter_row(row, y ? row - stride : zero_row.data(), stride, filtered + y * (stride + 1));
  }

  // The settings come from a band of 32 rows from the middle.
  const uint32_t band_rows = std::min<uint32_t>(picture.height, 32);
  const size_t band_start = (picture.height - band_rows) / 2 * (stride + 1);
  z.choose({filtered + band_start, band_rows * (stride + 1)});

  // The file, with the stream written straight into its IDAT chunk.
  std::vector<uint8_t> start = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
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
