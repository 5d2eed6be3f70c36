/*
 * Converts one unfiltered PNG row into 8-bit RGBA, choosing the loop by the header's colour type
 * and depth and reading the key and palette from the colours. Grey and RGB pixels that equal the
 * key get alpha 0 and all others get 255. For indexed rows the function also reports the first
 * palette index past the palette's entries.
 */
#include "image/png/to_rgba8.h"

#include <algorithm>
#include <cstring>

#include "image/byte_reader.h"

namespace iconmill::png {

namespace {

// Rounds v * 255 / 65535 to the nearest integer: 65535 gives 255, 129 gives 1 and 128 gives 0.
inline uint8_t narrow16(const uint8_t* p) {
  const uint32_t v = read_be16(p);
  return uint8_t((v * 255 + 32767) / 65535);
}

}  // namespace

int convert_row(const header& h, const colours& c, const uint8_t* in, uint32_t n, uint8_t* out) {
  switch (h.colour) {
    case grey:
      if (h.depth == 16) {
        for (uint32_t x = 0; x < n; ++x, in += 2, out += 4) {
          const uint8_t g = narrow16(in);
          out[0] = out[1] = out[2] = g;
          // The key is compared with wide16 of the sample, not with the narrowed grey, so two
          // samples that narrow to the same byte can still differ in alpha.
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
          // Samples are packed most significant bits first: at depth 2, pixel 5 starts at bit 10,
          // so it is byte 1 shifted right by 4.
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
        // Each of the n * 4 samples takes two bytes, so sample x starts at byte 2 * x.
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
        // At depth 8 each index is a whole byte; smaller depths use the same packed extraction as
        // grey.
        const unsigned v = d == 8 ? in[x] : (in[bit / 8] >> (8 - d - bit % 8)) & mask;
        highest = std::max(highest, v);
        std::memcpy(out, c.palette[v], 4);
      }
      // In the common case one pass is enough. A row with an index past the palette is scanned
      // again for the first such index in pixel order, which can differ from the highest.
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

}  // namespace iconmill::png
