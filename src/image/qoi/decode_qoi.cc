// QOI decoder of our own. The 14-byte header (magic "qoif", width and
// height big-endian, channels 3 or 4, colour space 0 or 1) is followed by
// chunks that each give one pixel or a run, and by the end marker, seven 0
// bytes and a 1. The decoder keeps one row and the 64-entry index of seen
// pixels, so it holds width * 4 bytes whatever the height.
//
// A file whose chunks end before the last pixel is damaged; a run that
// reaches past the last pixel is clipped, as the format's own decoder does.
// The end marker must follow the last pixel's chunk: a file cut there is
// refused rather than taken as whole.

#include "image/qoi/decode_qoi.h"

#include <array>
#include <cstring>
#include <vector>

#include "image/byte_reader.h"
#include "image/limits.h"

namespace iconmill {

namespace {

constexpr size_t header_bytes = 14;
constexpr uint8_t end_marker[8] = {0, 0, 0, 0, 0, 0, 0, 1};

error qoi_damaged(const char* what) { return damaged("QOI", what); }

}  // namespace

error decode_qoi(std::span<const uint8_t> bytes, row_sink& out) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "qoif", 4) != 0) {
    return make_error(error_code::unknown_format);
  }
  if (bytes.size() < header_bytes) return qoi_damaged("the file is cut short in its header");
  const uint32_t width = read_be32(bytes.data() + 4);
  const uint32_t height = read_be32(bytes.data() + 8);
  const uint8_t channels = bytes[12];
  const uint8_t colourspace = bytes[13];
  if (channels != 3 && channels != 4) {
    return qoi_damaged(("channels " + std::to_string(channels) + ", not 3 or 4").c_str());
  }
  if (colourspace > 1) {
    return qoi_damaged(
        ("colour space " + std::to_string(colourspace) + ", not 0 (sRGB) or 1 (linear)").c_str());
  }
  if (error e = check_dimensions(width, height)) return e;
  // Each chunk is at least one byte and a run gives at most 62 pixels.
  const uint64_t pixels = uint64_t{width} * height;
  const uint64_t chunk_bytes = bytes.size() - header_bytes;
  if (chunk_bytes < sizeof end_marker || (pixels + 61) / 62 > chunk_bytes - sizeof end_marker) {
    return damaged("QOI", std::to_string(width) + "x" + std::to_string(height) +
                              " pixels, more than a file of " + std::to_string(bytes.size()) +
                              " bytes can hold");
  }
  if (error e = check_held(width, height, uint64_t{width} * 4)) return e;
  if (error e = out.begin(width, height)) return e;

  std::vector<uint8_t> row(size_t{width} * 4);
  std::array<std::array<uint8_t, 4>, 64> index{};
  std::array<uint8_t, 4> px = {0, 0, 0, 255};
  const uint8_t* p = bytes.data() + header_bytes;
  const uint8_t* const end = bytes.data() + bytes.size() - sizeof end_marker;
  uint32_t run = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (run > 0) {
        --run;
      } else {
        if (p >= end) return qoi_damaged("the pixel data ends early");
        const uint8_t b = *p++;
        if (b == 0xfe || b == 0xff) {
          const size_t n = b == 0xfe ? 3 : 4;
          if (size_t(end - p) < n) return qoi_damaged("the pixel data ends early");
          std::memcpy(px.data(), p, n);
          p += n;
        } else {
          switch (b >> 6) {
            case 0:  // QOI_OP_INDEX
              px = index[b];
              break;
            case 1:  // QOI_OP_DIFF: each channel -2..1
              px[0] = uint8_t(px[0] + ((b >> 4) & 3) - 2);
              px[1] = uint8_t(px[1] + ((b >> 2) & 3) - 2);
              px[2] = uint8_t(px[2] + (b & 3) - 2);
              break;
            case 2: {  // QOI_OP_LUMA: green -32..31, red and blue relative to it
              if (p >= end) return qoi_damaged("the pixel data ends early");
              const int green = (b & 0x3f) - 32;
              const uint8_t b2 = *p++;
              px[0] = uint8_t(px[0] + green - 8 + (b2 >> 4));
              px[1] = uint8_t(px[1] + green);
              px[2] = uint8_t(px[2] + green - 8 + (b2 & 15));
              break;
            }
            default:  // QOI_OP_RUN: 1..62 pixels, this one included
              run = b & 0x3f;
              break;
          }
        }
        index[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64] = px;
      }
      std::memcpy(row.data() + size_t{x} * 4, px.data(), 4);
    }
    if (channels == 3) {
      for (uint32_t x = 0; x < width; ++x) row[size_t{x} * 4 + 3] = 255;
    }
    out.row(row.data());
  }
  if (std::memcmp(p, end_marker, sizeof end_marker) != 0) {
    return qoi_damaged(p == end ? "the end marker is missing or damaged"
                                : "bytes follow the last pixel before the end marker");
  }
  return {};
}

}  // namespace iconmill
