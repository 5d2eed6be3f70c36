// PNG decoder of our own: chunks, zlib through libdeflate, unfiltering and
// conversion to RGBA8. Every colour type and bit depth, tRNS transparency
// (palette alpha and key colours, compared at the file's bit depth), Adam7.
// No gamma or colour management: samples are taken as stored. 16-bit samples
// are rounded to 8 bits, sub-8-bit greys scaled to the full 0..255 range.
//
// Memory: one buffer, a little larger than the inflated image data (the
// filter bytes and packed samples of every row). The file is read into its
// end; every chunk is walked and its CRC checked, up to IEND; the IDAT
// contents are moved together into one stream; the stream is inflated into
// the front of the same buffer, the output never catching up with the input
// still to be read (see inflate_headroom); the rows are unfiltered where
// they lie and handed on one by one. A non-interlaced picture is never held
// whole as RGBA. An Adam7 picture is: its passes are gathered into it before
// its rows are handed on.

#include <libdeflate.h>

#if defined(__SSE2__)
#include "image/png/paeth_sse2.h"
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "image/decode/decoders.h"
#include "image/limits.h"
#include "image/picture.h"
#include "image/sys/file_io.h"
#include "image/sys/pixel_memory.h"

namespace iconmill {

namespace {

constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Chunk lengths are at most 2^31 - 1.
constexpr uint32_t max_chunk_length = 0x7FFFFFFF;

// The compressed image data may be at most this much larger than the data it
// inflates to: twice the inflated size plus 1 MiB. Encoders that write stored
// blocks or flush after every row stay far below it; anything beyond it is
// refused before being gathered or inflated.
constexpr uint64_t idat_slack_bytes = uint64_t{1} << 20;

// Fuzzing builds skip the checks of the CRCs and the Adler-32 checksum
// (still computed), so that mutated files reach the stages behind them.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr bool verify_checksums = false;
#else
constexpr bool verify_checksums = true;
#endif

uint32_t read_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

constexpr uint32_t chunk_type(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
         uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
}

std::string type_name(uint32_t type) {
  return {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
}

bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Unsigned multiply-add with overflow detection: false when a * b + c does
// not fit.
bool mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t& result) {
  uint64_t product = 0;
  return !__builtin_mul_overflow(a, b, &product) && !__builtin_add_overflow(product, c, &result);
}

struct chunk {
  uint32_t type = 0;
  std::span<const uint8_t> data;
};

// Walks the chunks of a file after its signature.
class chunk_reader {
 public:
  explicit chunk_reader(std::span<const uint8_t> file) : file_(file), pos_(8) {}

  size_t position() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }

  // The next complete chunk, its CRC checked unless told otherwise. At the
  // end of the file, `at_end` is set and the error is empty; the caller words
  // the truncation (out.type is then the cut chunk's, if its type is there).
  error next(chunk& out, bool& at_end, bool check_crc = true) {
    at_end = false;
    const size_t left = file_.size() - pos_;
    if (left < 8) {
      at_end = true;
      return {};
    }
    const uint8_t* p = file_.data() + pos_;
    const uint32_t length = read_be32(p);
    if (!is_letter(p[4]) || !is_letter(p[5]) || !is_letter(p[6]) || !is_letter(p[7])) {
      return damaged("PNG", "invalid chunk type at byte " + std::to_string(pos_ + 4));
    }
    out.type = read_be32(p + 4);
    if (length > max_chunk_length) {
      return damaged("PNG", "chunk " + type_name(out.type) + " claims " + std::to_string(length) +
                                " bytes (over 2^31 - 1)");
    }
    if (left - 8 < uint64_t{length} + 4) {
      at_end = true;
      return {};
    }
    const uint32_t stored_crc = read_be32(p + 8 + length);
    if (check_crc && verify_checksums &&
        libdeflate_crc32(0, p + 4, size_t{length} + 4) != stored_crc) {
      return damaged("PNG", "CRC mismatch in chunk " + type_name(out.type));
    }
    out.data = file_.subspan(pos_ + 8, length);
    pos_ += size_t{length} + 12;
    return {};
  }

 private:
  std::span<const uint8_t> file_;
  size_t pos_;
};

enum colour_type : uint8_t { grey = 0, rgb = 2, indexed = 3, grey_alpha = 4, rgb_alpha = 6 };

struct header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 0;
  uint8_t colour = 0;
  bool interlaced = false;

  unsigned channels() const {
    switch (colour) {
      case rgb:
        return 3;
      case grey_alpha:
        return 2;
      case rgb_alpha:
        return 4;
      default:
        return 1;
    }
  }
  unsigned bits_per_pixel() const { return channels() * depth; }
  // The distance in bytes between a byte and the one it is filtered against.
  unsigned filter_step() const { return std::max(1u, bits_per_pixel() / 8); }
  uint64_t row_bytes(uint64_t pixels) const { return (pixels * bits_per_pixel() + 7) / 8; }
};

error parse_ihdr(std::span<const uint8_t> data, header& h) {
  if (data.size() != 13)
    return damaged("PNG", "IHDR chunk of " + std::to_string(data.size()) + " bytes");
  h.width = read_be32(data.data());
  h.height = read_be32(data.data() + 4);
  if (error e = check_dimensions(h.width, h.height)) return e;
  h.depth = data[8];
  h.colour = data[9];
  const unsigned d = h.depth;
  bool allowed = false;
  switch (h.colour) {
    case grey:
      allowed = d == 1 || d == 2 || d == 4 || d == 8 || d == 16;
      break;
    case indexed:
      allowed = d == 1 || d == 2 || d == 4 || d == 8;
      break;
    case rgb:
    case grey_alpha:
    case rgb_alpha:
      allowed = d == 8 || d == 16;
      break;
    default:
      return damaged("PNG", "unknown colour type " + std::to_string(h.colour));
  }
  if (!allowed) {
    return damaged("PNG", "bit depth " + std::to_string(d) + " is not allowed for colour type " +
                              std::to_string(h.colour));
  }
  if (data[10] != 0)
    return damaged("PNG", "unknown compression method " + std::to_string(data[10]));
  if (data[11] != 0) return damaged("PNG", "unknown filter method " + std::to_string(data[11]));
  if (data[12] > 1) return damaged("PNG", "unknown interlace method " + std::to_string(data[12]));
  h.interlaced = data[12] == 1;
  return {};
}

// One reduced image of Adam7, or the whole image when not interlaced.
struct pass {
  uint32_t x0, y0, dx, dy;
  uint32_t width, height;  // in pixels; a pass with either at 0 holds no rows
};

constexpr uint32_t adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

int passes_of(const header& h, pass (&out)[7]) {
  if (!h.interlaced) {
    out[0] = {0, 0, 1, 1, h.width, h.height};
    return 1;
  }
  for (int i = 0; i < 7; ++i) {
    const auto [x0, y0, dx, dy] = adam7[i];
    out[i] = {x0,
              y0,
              dx,
              dy,
              h.width > x0 ? (h.width - x0 + dx - 1) / dx : 0,
              h.height > y0 ? (h.height - y0 + dy - 1) / dy : 0};
  }
  return 7;
}

// Bytes of the inflated image data: for each pass, one filter byte and the
// packed samples per row. False on overflow.
bool filtered_size(const header& h, uint64_t& size) {
  pass passes[7];
  const int n = passes_of(h, passes);
  size = 0;
  for (int i = 0; i < n; ++i) {
    if (passes[i].width == 0 || passes[i].height == 0) continue;
    if (!mul_add(passes[i].height, 1 + h.row_bytes(passes[i].width), size, size)) return false;
  }
  if constexpr (sizeof(size_t) < sizeof(uint64_t)) return size <= SIZE_MAX;
  return true;
}

// ---- Unfiltering ------------------------------------------------------------

// Reverses filter `type` on one row of `n` bytes in place. `prev` is the row
// above, unfiltered (zeros above a pass's first row); it does not overlap
// `row`. Step is the filter distance in bytes; fixed at compile time, the
// loops over a pixel's bytes unroll and vectorise.
template <unsigned Step>
bool unfilter_row(uint8_t type, uint8_t* row, const uint8_t* __restrict prev, size_t n) {
  const size_t head = std::min<size_t>(Step, n);
  switch (type) {
    case 0:
      return true;
    case 1:
      for (size_t i = Step; i < n; ++i) row[i] = uint8_t(row[i] + row[i - Step]);
      return true;
    case 2:
      for (size_t i = 0; i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < head; ++i) row[i] = uint8_t(row[i] + (prev[i] >> 1));
      for (size_t i = Step; i < n; ++i) {
        row[i] = uint8_t(row[i] + ((unsigned{row[i - Step]} + prev[i]) >> 1));
      }
      return true;
    case 4:
      for (size_t i = 0; i < head; ++i) row[i] = uint8_t(row[i] + prev[i]);
      for (size_t i = Step; i < n; ++i) {
        const int a = row[i - Step], b = prev[i], c = prev[i - Step];
        const int pa = std::abs(b - c);
        const int pb = std::abs(a - c);
        const int pc = std::abs(a + b - 2 * c);
        // The nearest of a, b, c to a + b - c; ties go to a, then b.
        const int ab = pb < pa ? b : a;
        row[i] = uint8_t(row[i] + (pc < std::min(pa, pb) ? c : ab));
      }
      return true;
    default:
      return false;
  }
}

#if defined(__SSE2__)
// Sub, Average and Paeth for 3- and 4-byte pixels, a pixel at a time with
// its bytes side by side in 16-bit lanes: each pixel depends on the one to
// its left, so the bytes of one pixel are all that can go in parallel.
template <unsigned Step>
__m128i load_pixel(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, Step);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), _mm_setzero_si128());
}

template <unsigned Step>
void store_pixel(uint8_t* p, __m128i v) {
  const uint32_t packed = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
  std::memcpy(p, &packed, Step);
}

template <unsigned Step>
bool unfilter_row_sse2(uint8_t type, uint8_t* row, const uint8_t* __restrict prev, size_t n) {
  const __m128i low_bytes = _mm_set1_epi16(0xFF);
  __m128i a = _mm_setzero_si128();  // left, unfiltered
  __m128i c = _mm_setzero_si128();  // upper left
  switch (type) {
    case 1:
      for (size_t i = 0; i + Step <= n; i += Step) {
        a = _mm_and_si128(_mm_add_epi16(load_pixel<Step>(row + i), a), low_bytes);
        store_pixel<Step>(row + i, a);
      }
      return true;
    case 3:
      for (size_t i = 0; i + Step <= n; i += Step) {
        const __m128i b = load_pixel<Step>(prev + i);
        const __m128i mean = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        a = _mm_and_si128(_mm_add_epi16(load_pixel<Step>(row + i), mean), low_bytes);
        store_pixel<Step>(row + i, a);
      }
      return true;
    case 4:
      for (size_t i = 0; i + Step <= n; i += Step) {
        const __m128i b = load_pixel<Step>(prev + i);
        a = _mm_and_si128(_mm_add_epi16(load_pixel<Step>(row + i), paeth_predictor(a, b, c)),
                          low_bytes);
        store_pixel<Step>(row + i, a);
        c = b;
      }
      return true;
    default:
      return unfilter_row<Step>(type, row, prev, n);
  }
}
// What filter F (Sub, Average or Paeth) adds to a pixel, from its left (a),
// upper (b) and upper-left (c) neighbours.
template <int F>
inline __m128i predictor(__m128i a, __m128i b, __m128i c) {
  if constexpr (F == 1) {
    return a;
  } else if constexpr (F == 3) {
    return _mm_srli_epi16(_mm_add_epi16(a, b), 1);
  } else {
    return paeth_predictor(a, b, c);
  }
}

// Two consecutive rows of Sub, Average or Paeth at once, pixel by pixel: the
// second row's pixel needs the first row's pixel above it and above-left,
// both just made, so the two chains of dependent pixels run side by side
// and the processor overlaps them.
template <unsigned Step, int F0, int F1>
void unfilter_two_rows(uint8_t* first, uint8_t* second, const uint8_t* __restrict prev, size_t n) {
  const __m128i low_bytes = _mm_set1_epi16(0xFF);
  __m128i a0 = _mm_setzero_si128(), c0 = _mm_setzero_si128();
  __m128i a1 = _mm_setzero_si128(), c1 = _mm_setzero_si128();
  for (size_t i = 0; i + Step <= n; i += Step) {
    const __m128i b0 = load_pixel<Step>(prev + i);
    a0 = _mm_and_si128(_mm_add_epi16(load_pixel<Step>(first + i), predictor<F0>(a0, b0, c0)),
                       low_bytes);
    store_pixel<Step>(first + i, a0);
    a1 = _mm_and_si128(_mm_add_epi16(load_pixel<Step>(second + i), predictor<F1>(a1, a0, c1)),
                       low_bytes);
    store_pixel<Step>(second + i, a1);
    c0 = b0;
    c1 = a0;
  }
}
#endif

using unfilter_fn = bool (*)(uint8_t, uint8_t*, const uint8_t*, size_t);
using unfilter_two_fn = void (*)(uint8_t*, uint8_t*, const uint8_t*, size_t);

// The routine for two rows of filter types `first` and `second`, or null
// where there is none (Up and None rows vectorise on their own).
unfilter_two_fn unfilter_two_for(unsigned step, uint8_t first, uint8_t second) {
#if defined(__SSE2__)
  const auto pick = [&]<unsigned Step>() -> unfilter_two_fn {
    const auto with_second = [&]<int F0>() -> unfilter_two_fn {
      switch (second) {
        case 1:
          return unfilter_two_rows<Step, F0, 1>;
        case 3:
          return unfilter_two_rows<Step, F0, 3>;
        case 4:
          return unfilter_two_rows<Step, F0, 4>;
        default:
          return nullptr;
      }
    };
    switch (first) {
      case 1:
        return with_second.template operator()<1>();
      case 3:
        return with_second.template operator()<3>();
      case 4:
        return with_second.template operator()<4>();
      default:
        return nullptr;
    }
  };
  if (step == 3) return pick.template operator()<3>();
  if (step == 4) return pick.template operator()<4>();
#endif
  (void)step, (void)first, (void)second;
  return nullptr;
}

unfilter_fn unfilter_for(unsigned step) {
  switch (step) {
    case 1:
      return unfilter_row<1>;
    case 2:
      return unfilter_row<2>;
#if defined(__SSE2__)
    case 3:
      return unfilter_row_sse2<3>;
    case 4:
      return unfilter_row_sse2<4>;
#else
    case 3:
      return unfilter_row<3>;
    case 4:
      return unfilter_row<4>;
#endif
    case 6:
      return unfilter_row<6>;
    default:
      return unfilter_row<8>;
  }
}

// ---- Conversion to RGBA8 ----------------------------------------------------

// What tRNS and PLTE say, ready for conversion. A key that cannot occur
// (no tRNS) is 0x10000, beyond every sample value.
struct colours {
  uint32_t key[3] = {0x10000, 0x10000, 0x10000};
  uint8_t palette[256][4] = {};  // RGBA
  unsigned palette_entries = 0;
};

inline uint8_t narrow16(const uint8_t* p) {
  const uint32_t v = uint32_t{p[0]} << 8 | p[1];
  return uint8_t((v * 255 + 32767) / 65535);
}

inline uint32_t wide16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// Converts one unfiltered row of `n` pixels to RGBA8 at `out`.
// Returns the first palette index out of range, or -1.
int convert_row(const header& h, const colours& c, const uint8_t* in, uint32_t n, uint8_t* out) {
  switch (h.colour) {
    case grey:
      if (h.depth == 16) {
        for (uint32_t x = 0; x < n; ++x, in += 2, out += 4) {
          const uint8_t g = narrow16(in);
          out[0] = out[1] = out[2] = g;
          out[3] = wide16(in) == c.key[0] ? 0 : 255;
        }
      } else if (h.depth == 8) {
        for (uint32_t x = 0; x < n; ++x, out += 4) {
          out[0] = out[1] = out[2] = in[x];
          out[3] = in[x] == c.key[0] ? 0 : 255;
        }
      } else {
        const unsigned d = h.depth;
        const unsigned mask = (1u << d) - 1;
        const unsigned scale = 255 / mask;  // 255, 85 or 17
        for (uint32_t x = 0; x < n; ++x, out += 4) {
          const size_t bit = size_t{x} * d;
          const unsigned v = (in[bit / 8] >> (8 - d - bit % 8)) & mask;
          out[0] = out[1] = out[2] = uint8_t(v * scale);
          out[3] = v == c.key[0] ? 0 : 255;
        }
      }
      return -1;
    case rgb:
      if (h.depth == 16) {
        for (uint32_t x = 0; x < n; ++x, in += 6, out += 4) {
          out[0] = narrow16(in);
          out[1] = narrow16(in + 2);
          out[2] = narrow16(in + 4);
          const bool keyed =
              wide16(in) == c.key[0] && wide16(in + 2) == c.key[1] && wide16(in + 4) == c.key[2];
          out[3] = keyed ? 0 : 255;
        }
      } else {
        for (uint32_t x = 0; x < n; ++x, in += 3, out += 4) {
          out[0] = in[0];
          out[1] = in[1];
          out[2] = in[2];
          const bool keyed = in[0] == c.key[0] && in[1] == c.key[1] && in[2] == c.key[2];
          out[3] = keyed ? 0 : 255;
        }
      }
      return -1;
    case grey_alpha:
      if (h.depth == 16) {
        for (uint32_t x = 0; x < n; ++x, in += 4, out += 4) {
          out[0] = out[1] = out[2] = narrow16(in);
          out[3] = narrow16(in + 2);
        }
      } else {
        for (uint32_t x = 0; x < n; ++x, in += 2, out += 4) {
          out[0] = out[1] = out[2] = in[0];
          out[3] = in[1];
        }
      }
      return -1;
    case rgb_alpha:
      if (h.depth == 16) {
        for (size_t x = 0; x < size_t{n} * 4; ++x) out[x] = narrow16(in + 2 * x);
      } else {
        std::memcpy(out, in, size_t{n} * 4);
      }
      return -1;
    default: {  // indexed
      const unsigned d = h.depth;
      const unsigned mask = (1u << d) - 1;
      unsigned highest = 0;
      for (uint32_t x = 0; x < n; ++x, out += 4) {
        const size_t bit = size_t{x} * d;
        const unsigned v = d == 8 ? in[x] : (in[bit / 8] >> (8 - d - bit % 8)) & mask;
        highest = std::max(highest, v);
        std::memcpy(out, c.palette[v], 4);
      }
      if (highest < c.palette_entries) return -1;
      for (uint32_t x = 0; x < n; ++x) {
        const size_t bit = size_t{x} * d;
        const unsigned v = (in[bit / 8] >> (8 - d - bit % 8)) & mask;
        if (v >= c.palette_entries) return int(v);
      }
      return int(highest);
    }
  }
}

// Unfilters the rows of one pass where they lie in `data` (each a filter
// byte and row_bytes bytes), converts each to RGBA8 and hands it to
// `deliver(y, rgba)`. `zeros` is a row of row_bytes zero bytes, `rgba` a
// scratch row of the pass's width in RGBA.
template <class Deliver>
error decode_pass(const header& h, const colours& c, const pass& p, uint8_t* data,
                  const uint8_t* zeros, uint8_t* rgba, Deliver&& deliver) {
  const size_t row_bytes = size_t(h.row_bytes(p.width));
  const unfilter_fn unfilter = unfilter_for(h.filter_step());
  // 8-bit RGBA rows are their own conversion.
  const bool as_stored = h.colour == rgb_alpha && h.depth == 8;
  const unsigned step = h.filter_step();
  const auto hand_on = [&](uint32_t y, const uint8_t* row) -> error {
    if (as_stored) {
      deliver(y, row);
      return {};
    }
    const int bad = convert_row(h, c, row, p.width, rgba);
    if (bad >= 0) return damaged("PNG", "palette index " + std::to_string(bad) + " out of range");
    deliver(y, rgba);
    return {};
  };
  const uint8_t* prev = zeros;
  for (uint32_t y = 0; y < p.height; ++y, data += row_bytes + 1) {
    uint8_t* row = data + 1;
    uint8_t* next = row + row_bytes + 1;
    const unfilter_two_fn two =
        y + 1 < p.height ? unfilter_two_for(step, data[0], next[-1]) : nullptr;
    if (two) {
      two(row, next, prev, row_bytes);
      if (error e = hand_on(y, row)) return e;
      ++y;
      data += row_bytes + 1;
      row = next;
    } else if (!unfilter(data[0], row, prev, row_bytes)) {
      return damaged(
          "PNG", "unknown filter type " + std::to_string(data[0]) + " in row " + std::to_string(y));
    }
    prev = row;
    if (error e = hand_on(y, row)) return e;
  }
  return {};
}

// ---- Chunks -----------------------------------------------------------------

error parse_plte(const header& h, std::span<const uint8_t> data, colours& c) {
  if (h.colour == grey || h.colour == grey_alpha)
    return damaged("PNG", "PLTE chunk in a greyscale image");
  if (data.empty() || data.size() % 3 != 0 || data.size() > 256 * 3) {
    return damaged("PNG", "PLTE chunk of " + std::to_string(data.size()) +
                              " bytes (1 to 256 entries of 3 bytes)");
  }
  if (h.colour != indexed) return {};  // a suggested palette, not needed to decode
  c.palette_entries = unsigned(data.size() / 3);
  for (unsigned k = 0; k < c.palette_entries; ++k) {
    c.palette[k][0] = data[3 * k];
    c.palette[k][1] = data[3 * k + 1];
    c.palette[k][2] = data[3 * k + 2];
    c.palette[k][3] = 255;
  }
  return {};
}

// Images with an alpha channel have no use for tRNS; there it is ignored.
// A key colour's samples are 16 bits in the file whatever the bit depth; of
// a shallower image's only the low bits count, the rest masked off as the
// format prescribes (libpng and libspng do the same).
error parse_trns(const header& h, std::span<const uint8_t> data, colours& c) {
  const uint32_t mask = h.depth == 16 ? 0xffff : (1u << h.depth) - 1;
  switch (h.colour) {
    case indexed:
      if (c.palette_entries == 0) return damaged("PNG", "tRNS chunk before PLTE");
      if (data.size() > c.palette_entries) {
        return damaged("PNG", "tRNS chunk has " + std::to_string(data.size()) +
                                  " entries for a palette of " + std::to_string(c.palette_entries));
      }
      for (size_t k = 0; k < data.size(); ++k) c.palette[k][3] = data[k];
      return {};
    case grey:
      if (data.size() != 2) {
        return damaged("PNG", "tRNS chunk of " + std::to_string(data.size()) +
                                  " bytes in a greyscale image (2 expected)");
      }
      c.key[0] = wide16(data.data()) & mask;
      return {};
    case rgb:
      if (data.size() != 6) {
        return damaged("PNG", "tRNS chunk of " + std::to_string(data.size()) +
                                  " bytes in an RGB image (6 expected)");
      }
      for (int k = 0; k < 3; ++k) c.key[k] = wide16(data.data() + 2 * k) & mask;
      return {};
    default:
      return {};
  }
}

// How far ahead of the inflater's output its input must start, beyond the
// difference in their sizes, when both share one buffer. The output gains
// on the input only where the rest of the stream is larger than what it
// inflates to: stored blocks (5 bytes in 65535) and badly coded Huffman
// blocks. Most encoders stay far below N / 64, but fixed-Huffman coding of
// noisy data gains about N / 20. A stream that gains more than this
// overwrites its own unread input, so that inflating it fails (bad data, a
// wrong Adler-32); such a file is decoded again with the stream placed after
// the output's space. The fixed part covers the words that the inflater
// writes and reads ahead of its position.
uint64_t inflate_headroom(uint64_t inflated) { return inflated / 64 + (uint64_t{32} << 10); }

// Inflates the zlib stream into exactly `size` bytes at `out`. The stream
// may lie in the same buffer after `out` (see inflate_headroom). The zlib
// wrapper is read here rather than by libdeflate so that each fault gets its
// own words.
error inflate_into(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t size) {
  // CMF, FLG, at least one byte of deflate data, and the Adler-32.
  if (stream_size < 7)
    return damaged("PNG", "image data ends early (a zlib stream of " + std::to_string(stream_size) +
                              " bytes)");
  const unsigned cmf = stream[0], flg = stream[1];
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0) {
    return damaged("PNG", "bad zlib header");
  }
  if (flg & 0x20) return damaged("PNG", "the zlib stream needs a preset dictionary");
  libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  if (!inflater) return make_error(error_code::out_of_memory, "PNG: cannot create an inflater");
  size_t used = 0;
  const libdeflate_result result = libdeflate_deflate_decompress_ex(
      inflater, stream + 2, stream_size - 6, out, size, &used, nullptr);
  libdeflate_free_decompressor(inflater);
  switch (result) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_SHORT_OUTPUT:
      return damaged("PNG", "image data ends early");
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return damaged("PNG", "more image data than the picture holds");
    default:
      return damaged("PNG", "bad deflate data");
  }
  const uint8_t* trailer = stream + 2 + used;
  if (verify_checksums && libdeflate_adler32(1, out, size) != read_be32(trailer)) {
    return damaged("PNG", "Adler-32 mismatch in the image data");
  }
  if (const size_t after = stream_size - 6 - used; after > 0) {
    return damaged("PNG",
                   std::to_string(after) + " bytes of image data after the end of the zlib stream");
  }
  return {};
}

// Deflate packs at most 258 bytes into 2 bits: a match of the longest length
// at distance 1, both codes 1 bit long.
constexpr uint64_t max_deflate_ratio = 1032;

// Where the inflater's output and its input stand in the work buffer.
enum class layout {
  shared,  // the stream overlaps the output's space (ahead by the headroom)
  apart,   // the stream after the output's space: for streams that gain more
};

// The buffer that a file is decoded in, with the file at its end.
class work_buffer {
 public:
  // Sized from the file's first bytes (the signature and, if it is there,
  // IHDR) and the file's size.
  error allocate(std::span<const uint8_t> start, uint64_t file_size, layout how) {
    uint64_t inflated = 0;
    header h;
    if (start.size() >= 33 && read_be32(start.data() + 8) == 13 &&
        read_be32(start.data() + 12) == chunk_type("IHDR") &&
        !parse_ihdr(start.subspan(16, 13), h)) {
      if (!filtered_size(h, inflated)) inflated = 0;  // refused while walking the chunks
    }
    // A picture needing more image data than the whole file could inflate
    // to is refused before anything is allocated for it, however large its
    // header says it is.
    if (inflated > max_deflate_ratio * file_size + 1024) {
      return damaged("PNG", std::to_string(h.width) + "x" + std::to_string(h.height) +
                                " pixels need " + std::to_string(inflated) +
                                " bytes of image data, more than a file of " +
                                std::to_string(file_size) + " bytes can hold");
    }
    const uint64_t size = how == layout::shared
                              ? std::max(inflated + 2 * inflate_headroom(inflated), file_size)
                              : inflated + inflate_headroom(inflated) + file_size;
    if (size > SIZE_MAX) return make_error(error_code::out_of_memory, "PNG: image data too large");
    memory_ = std::make_unique<scratch_buffer>(size_t(size));
    file_size_ = size_t(file_size);
    return {};
  }
  uint8_t* data() const { return memory_->data(); }
  size_t size() const { return memory_->size(); }
  std::span<uint8_t> file() const { return {data() + size() - file_size_, file_size_}; }

 private:
  std::unique_ptr<scratch_buffer> memory_;
  size_t file_size_ = 0;
};

// Decodes the file held at the end of `buffer`. `overrun` is set when the
// inflater failed on a stream that its own output may have overwritten
// before reading it (see inflate_headroom): no row has been delivered, and
// the file must be decoded again with layout::apart.
error decode_in_buffer(const work_buffer& buffer, row_sink& out, bool& overrun) {
  overrun = false;
  const std::span<const uint8_t> bytes = buffer.file();
  if (bytes.size() < 8 || std::memcmp(bytes.data(), png_signature, 8) != 0) {
    return damaged("PNG", "no PNG signature");
  }
  chunk_reader reader(bytes);
  header h;
  colours c;
  uint64_t inflated_size = 0;
  uint64_t idat_limit = 0;
  uint64_t idat_total = 0;
  size_t first_idat = 0;  // position of the first IDAT chunk's length field
  uint64_t idat_chunks = 0;
  bool after_idat = false;  // a chunk other than IDAT followed the IDAT chunks
  bool seen_plte = false;
  bool seen_trns = false;
  uint32_t last_type = 0;

  for (bool first = true;; first = false) {
    const size_t chunk_start = reader.position();
    chunk ch;
    bool at_end = false;
    if (error e = reader.next(ch, at_end)) return e;
    if (at_end) {
      const size_t left = bytes.size() - chunk_start;
      const std::string previous = first ? "the signature" : "chunk " + type_name(last_type);
      if (left == 0) return damaged("PNG", "the file is cut short after " + previous);
      if (left < 8) return damaged("PNG", "the file is cut short in the chunk after " + previous);
      return damaged("PNG", "the file is cut short inside chunk " + type_name(ch.type));
    }
    last_type = ch.type;
    if (first != (ch.type == chunk_type("IHDR"))) {
      return damaged("PNG", first ? "the first chunk is " + type_name(ch.type) + ", not IHDR"
                                  : "a second IHDR chunk");
    }
    if (idat_chunks > 0 && ch.type != chunk_type("IDAT")) after_idat = true;

    switch (ch.type) {
      case chunk_type("IHDR"):
        if (error e = parse_ihdr(ch.data, h)) return e;
        if (!filtered_size(h, inflated_size)) {
          return make_error(error_code::picture_too_large, "PNG: image data too large");
        }
        idat_limit = 2 * inflated_size + idat_slack_bytes;
        break;
      case chunk_type("PLTE"):
        if (seen_plte) return damaged("PNG", "a second PLTE chunk");
        if (idat_chunks > 0) return damaged("PNG", "PLTE chunk after the image data");
        if (seen_trns) return damaged("PNG", "PLTE chunk after tRNS");
        seen_plte = true;
        if (error e = parse_plte(h, ch.data, c)) return e;
        break;
      case chunk_type("tRNS"):
        if (seen_trns) return damaged("PNG", "a second tRNS chunk");
        if (idat_chunks > 0) return damaged("PNG", "tRNS chunk after the image data");
        seen_trns = true;
        if (error e = parse_trns(h, ch.data, c)) return e;
        break;
      case chunk_type("IDAT"):
        if (after_idat) return damaged("PNG", "IDAT chunks are not consecutive");
        if (h.colour == indexed && !seen_plte)
          return damaged("PNG", "no PLTE chunk in a palette image");
        if (idat_chunks++ == 0) first_idat = chunk_start;
        idat_total += ch.data.size();
        if (idat_total > idat_limit) {
          return damaged("PNG", "over " + std::to_string(idat_limit) +
                                    " bytes of compressed image data for " +
                                    std::to_string(inflated_size) + " bytes of pixels");
        }
        break;
      case chunk_type("IEND"):
        if (!ch.data.empty()) return damaged("PNG", "IEND chunk is not empty");
        break;
      default:
        if (!(ch.type & 0x20000000)) {  // first letter upper case: critical
          return make_error(error_code::unsupported_image,
                            "PNG: unknown critical chunk " + type_name(ch.type));
        }
        break;  // ancillary: skipped
    }
    if (ch.type == chunk_type("IEND")) break;
  }
  if (idat_chunks == 0) return damaged("PNG", "no image data (IDAT chunk)");

  // The IDAT contents moved together, front to back, over the chunk headers
  // and CRCs between them: each lands at or before where it was, so nothing
  // unread is overwritten. The chunks were read once already: complete, intact.
  uint8_t* const base = buffer.data();
  uint8_t* stream = buffer.file().data() + first_idat + 8;
  const size_t stream_size = size_t(idat_total);
  if (idat_chunks > 1) {
    reader.seek(first_idat);
    uint8_t* at = stream;
    for (uint64_t k = 0; k < idat_chunks; ++k) {
      chunk ch;
      bool at_end = false;
      (void)reader.next(ch, at_end, false);
      if (!ch.data.empty()) std::memmove(at, ch.data.data(), ch.data.size());
      at += ch.data.size();
    }
  }
  // The inflater's output runs from the front of the buffer towards the
  // stream; the stream goes to the very end when it does not start far
  // enough ahead (the buffer is sized so that there it always does).
  const uint64_t needed_lead = inflated_size + inflate_headroom(inflated_size);
  if (uint64_t(stream - base) + stream_size < needed_lead) {
    uint8_t* end_place = base + buffer.size() - stream_size;
    std::memmove(end_place, stream, stream_size);
    stream = end_place;
  }
  if (error e = inflate_into(stream, stream_size, base, size_t(inflated_size))) {
    overrun = stream < base + inflated_size;
    return e;
  }

  const size_t row_bytes = size_t(h.row_bytes(h.width));
  const size_t scratch_size = row_bytes + size_t{h.width} * 4;
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[scratch_size]);
  if (!scratch) return make_error(error_code::out_of_memory, "PNG: a row of the picture");
  uint8_t* const zeros = scratch.get();
  uint8_t* const rgba = zeros + row_bytes;
  std::memset(zeros, 0, row_bytes);

  if (error e = out.begin(h.width, h.height)) return e;
  if (!h.interlaced) {
    return decode_pass(h, c, pass{0, 0, 1, 1, h.width, h.height}, base, zeros, rgba,
                       [&](uint32_t, const uint8_t* row) { out.row(row); });
  }

  // Adam7: the passes spread over a whole picture, handed on when complete.
  rgba_picture picture;
  if (error e = allocate_picture(h.width, h.height, picture)) return e;
  pass passes[7];
  passes_of(h, passes);
  uint8_t* data = base;
  for (int i = 0; i < 7; ++i) {
    const pass& p = passes[i];
    if (p.width == 0 || p.height == 0) continue;
    const size_t stride = size_t{h.width} * 4;
    error e = decode_pass(h, c, p, data, zeros, rgba, [&](uint32_t y, const uint8_t* row) {
      uint8_t* target = picture.pixels.data() + (size_t{p.y0} + size_t{y} * p.dy) * stride;
      for (uint32_t x = 0; x < p.width; ++x) {
        std::memcpy(target + (size_t{p.x0} + size_t{x} * p.dx) * 4, row + size_t{x} * 4, 4);
      }
    });
    if (e) {
      e.detail += " of pass " + std::to_string(i + 1);
      return e;
    }
    data += (h.row_bytes(p.width) + 1) * p.height;
  }
  return deliver_picture(picture, out);
}

// Decodes a file of `file_size` bytes, `start` its first ones (at most 33),
// which load(destination) puts into the end of a work buffer; `load` may be
// called a second time, for a stream that outgrew its headroom.
template <class Load>
error decode_loaded(std::span<const uint8_t> start, uint64_t file_size, Load load, row_sink& out) {
  bool overrun = false;
  {
    work_buffer buffer;
    if (error e = buffer.allocate(start, file_size, layout::shared)) return e;
    if (error e = load(buffer.file())) return e;
    error e = decode_in_buffer(buffer, out, overrun);
    if (!overrun) return e;
  }
  work_buffer buffer;
  if (error e = buffer.allocate(start, file_size, layout::apart)) return e;
  if (error e = load(buffer.file())) return e;
  return decode_in_buffer(buffer, out, overrun);
}

}  // namespace

error decode_png(std::span<const uint8_t> bytes, row_sink& out) {
  const auto load = [&](std::span<uint8_t> to) -> error {
    if (!bytes.empty()) std::memcpy(to.data(), bytes.data(), bytes.size());
    return {};
  };
  return decode_loaded(bytes.subspan(0, std::min<size_t>(bytes.size(), 33)), bytes.size(), load,
                       out);
}

error decode_png_file(input_file& file, std::span<const uint8_t> start, row_sink& out) {
  // The signature and IHDR, to size the buffer by. `start` is at most 33
  // bytes (decoders.h).
  uint8_t first[33];
  const size_t have = std::min<size_t>(start.size(), sizeof first);
  std::memcpy(first, start.data(), have);
  const size_t want = size_t(std::min<uint64_t>(file.size(), sizeof first));
  if (want > have) {
    if (error e = read_exact(file, {first + have, want - have})) return e;
  }
  bool again = false;
  const auto load = [&](std::span<uint8_t> to) -> error {
    if (again) {
      if (error e = file.rewind()) return e;
      return read_exact(file, to);
    }
    again = true;
    std::memcpy(to.data(), first, want);
    return read_exact(file, to.subspan(want));
  };
  return decode_loaded({first, want}, file.size(), load, out);
}

}  // namespace iconmill
