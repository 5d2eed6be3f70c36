#pragma once
// The chunks of a PNG file: the reader that walks them, checking each CRC,
// and what IHDR, PLTE and tRNS say, parsed and checked.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "image/byte_reader.h"
#include "image/error.h"
#include "image/png/signature.h"

namespace iconmill::png {

// Fuzzing builds skip the checks of the CRCs (still computed), so that
// mutated files reach the stages behind them. The zlib stream's Adler-32 is
// never compared (see inflate_in_place.cc).
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr bool verify_checksums = false;
#else
inline constexpr bool verify_checksums = true;
#endif

// A 16-bit sample or tRNS value, stored big-endian.
inline uint32_t wide16(const uint8_t* p) { return read_be16(p); }

constexpr uint32_t chunk_type(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
         uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
}

// The four letters of a chunk type, for messages.
std::string type_name(uint32_t type);

struct chunk {
  uint32_t type = 0;
  std::span<const uint8_t> data;
};

// Walks the chunks of a file after its signature.
class chunk_reader {
 public:
  explicit chunk_reader(std::span<const uint8_t> file) : file_(file), pos_(signature.size()) {}

  size_t position() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }

  // The next complete chunk, its CRC checked unless told otherwise. At the
  // end of the file, `at_end` is set and the error is empty; the caller words
  // the truncation (out.type is then the cut chunk's, if its type is there).
  error next(chunk& out, bool& at_end, bool check_crc = true);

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

error parse_ihdr(std::span<const uint8_t> data, header& h);

// One reduced image of Adam7, or the whole image when not interlaced.
struct pass {
  uint32_t x0, y0, dx, dy;
  uint32_t width, height;  // in pixels; a pass with either at 0 holds no rows
};

int passes_of(const header& h, pass (&out)[7]);

// Bytes of the inflated image data: for each pass, one filter byte and the
// packed samples per row. False on overflow.
bool filtered_size(const header& h, uint64_t& size);

// What tRNS and PLTE say, ready for conversion. A key that cannot occur
// (no tRNS) is 0x10000, beyond every sample value.
struct colours {
  uint32_t key[3] = {0x10000, 0x10000, 0x10000};
  uint8_t palette[256][4] = {};  // RGBA
  unsigned palette_entries = 0;
};

error parse_plte(const header& h, std::span<const uint8_t> data, colours& c);

// Images with an alpha channel have no use for tRNS; there it is ignored.
// A key colour's samples are 16 bits in the file whatever the bit depth; of
// a shallower image's only the low bits count, the rest masked off as the
// format prescribes (libpng and libspng do the same).
error parse_trns(const header& h, std::span<const uint8_t> data, colours& c);

// Where the IDAT chunks lie in the file.
struct image_data {
  size_t first = 0;     // position of the first IDAT chunk's length field
  uint64_t chunks = 0;  // consecutive IDAT chunks
  uint64_t size = 0;    // their contents together: the zlib stream
};

// What a file's chunks say: all that decoding needs besides the image data.
struct file_summary {
  header h;
  colours c;
  uint64_t inflated_size = 0;  // filtered_size(h)
  image_data idat;
};

// Checks the signature and walks every chunk up to IEND: the CRCs, the order
// of the chunks, IHDR, PLTE and tRNS, and the amount of image data, which is
// found but not read. The file is whole and intact up to IEND when it returns
// no error.
error walk_chunks(std::span<const uint8_t> file, file_summary& out);

}  // namespace iconmill::png
