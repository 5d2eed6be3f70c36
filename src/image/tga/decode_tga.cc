// TGA decoder of our own.
//
// Read: colour-mapped (8- or 16-bit indices into entries of 15, 16, 24 or
// 32 bits), true colour of 15, 16, 24 and 32 bits and greyscale of 8 bits
// or 16 (grey and alpha), each uncompressed (types 1, 2, 3) or run-length
// encoded (9, 10, 11), packets free to run across rows. Every orientation:
// the descriptor's bit 5 puts the first stored row at the top, else at the
// bottom; its bit 4 stores each row right to left. 5-bit channels become
// round(v * 255 / 31).
//
// Alpha: a picture that has an alpha channel (32 bits, grey and alpha,
// 16 bits or 16-bit colour map entries whose attribute bit the descriptor
// counts, 32-bit colour map entries) uses it where the TGA 2.0 extension
// area says so (attributes type 3, or 4 for premultiplied, divided out); an
// extension area saying 0, 1 or 2 makes it opaque. Without one, the channel
// is used when some pixel has it non-zero: writers that leave the attribute
// bits unset, or fill the channel with zeros, are common.
//
// Memory: rows are streamed from the file in memory, but for RLE rows
// stored bottom-up, which are decoded into a whole picture first (reckoned
// with check_held). A file too short for its pixels is refused before
// anything is allocated: an RLE packet gives at most 128 pixels.

#include "image/tga/decode_tga.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "image/byte_reader.h"
#include "image/limits.h"
#include "image/premultiply.h"

namespace iconmill {

namespace {

constexpr size_t header_bytes = 18;
constexpr char footer_signature[] = "TRUEVISION-XFILE.";  // and its 0 byte
constexpr size_t footer_bytes = 26;
constexpr size_t extension_bytes = 495;
constexpr size_t attributes_at = 494;  // in the extension area

error tga_damaged(const std::string& what) { return damaged("TGA", what); }

struct header {
  uint32_t id_length, map_type, type, map_first, map_length, map_bits, width, height, depth,
      descriptor;
  bool mapped() const { return (type & 7) == 1; }
  bool grey() const { return (type & 7) == 3; }
  bool rle() const { return type >= 9; }
  uint32_t alpha_bits() const { return descriptor & 15; }
};

header read_header(const uint8_t* p) {
  return {p[0],
          p[1],
          p[2],
          read_le16(p + 3),
          read_le16(p + 5),
          p[7],
          read_le16(p + 12),
          read_le16(p + 14),
          p[16],
          p[17]};
}

bool holds(const header& h) {
  if (h.map_type > 1 || (h.descriptor & 0xc0) != 0 || h.alpha_bits() > 8) return false;
  const bool map_bits_ok =
      h.map_bits == 15 || h.map_bits == 16 || h.map_bits == 24 || h.map_bits == 32;
  if (h.map_type == 1 && (!map_bits_ok || h.map_length == 0)) return false;
  if (h.map_type == 0 && (h.map_first != 0 || h.map_length != 0)) return false;
  switch (h.type) {
    case 1:
    case 9:
      return h.map_type == 1 && (h.depth == 8 || h.depth == 16);
    case 2:
    case 10:
      return h.depth == 15 || h.depth == 16 || h.depth == 24 || h.depth == 32;
    case 3:
    case 11:
      return h.depth == 8 || h.depth == 16;
    default:
      return false;
  }
}

uint8_t five_bits(uint32_t v) { return uint8_t(((v & 31) * 255 + 15) / 31); }

// A 15- or 16-bit pixel, ARRRRRGG GGGBBBBB little-endian, as RGBA: the top
// bit is its alpha (0 or 255) where `with_alpha`, else it is opaque.
std::array<uint8_t, 4> from16(const uint8_t* p, bool with_alpha) {
  const uint32_t v = read_le16(p);
  return {five_bits(v >> 10), five_bits(v >> 5), five_bits(v),
          uint8_t(!with_alpha || (v & 0x8000) ? 255 : 0)};
}

// Raw pixels in the order stored, RLE packets undone.
class pixel_source {
 public:
  pixel_source(const uint8_t* p, const uint8_t* end, unsigned bytes, bool rle)
      : p_(p), end_(end), bytes_(bytes), rle_(rle) {}

  // The next pixel's bytes, or null where the data ends first.
  const uint8_t* next() {
    if (!rle_) {
      if (size_t(end_ - p_) < bytes_) return nullptr;
      const uint8_t* at = p_;
      p_ += bytes_;
      return at;
    }
    if (left_ == 0) {
      if (p_ >= end_) return nullptr;
      const uint8_t packet = *p_++;
      left_ = (packet & 0x7f) + 1u;
      run_ = packet & 0x80;
      if (run_) {
        if (size_t(end_ - p_) < bytes_) return nullptr;
        run_pixel_ = p_;
        p_ += bytes_;
      }
    }
    --left_;
    if (run_) return run_pixel_;
    if (size_t(end_ - p_) < bytes_) return nullptr;
    const uint8_t* at = p_;
    p_ += bytes_;
    return at;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  unsigned bytes_;
  bool rle_;
  unsigned left_ = 0;
  bool run_ = false;
  const uint8_t* run_pixel_ = nullptr;
};

struct picture_format {
  header h;
  std::vector<std::array<uint8_t, 4>> palette;  // indices from map_first
  bool with_alpha = false;                      // the channel is read as alpha at all
};

// One pixel as RGBA; false for an index outside the colour map.
bool to_rgba(const picture_format& f, const uint8_t* p, uint8_t* o) {
  const header& h = f.h;
  if (h.mapped()) {
    uint32_t index = h.depth == 8 ? p[0] : read_le16(p);
    if (index < h.map_first || index - h.map_first >= f.palette.size()) return false;
    std::memcpy(o, f.palette[index - h.map_first].data(), 4);
    if (!f.with_alpha) o[3] = 255;
    return true;
  }
  if (h.grey()) {
    o[0] = o[1] = o[2] = p[0];
    o[3] = h.depth == 16 && f.with_alpha ? p[1] : 255;
    return true;
  }
  if (h.depth <= 16) {
    const std::array<uint8_t, 4> c = from16(p, f.with_alpha);
    std::memcpy(o, c.data(), 4);
    return true;
  }
  o[0] = p[2];
  o[1] = p[1];
  o[2] = p[0];
  o[3] = h.depth == 32 && f.with_alpha ? p[3] : 255;
  return true;
}

// Decodes the next stored row into `rgba` (left to right as shown).
error next_row(const picture_format& f, pixel_source& source, uint8_t* rgba) {
  const uint32_t width = f.h.width;
  const bool right_to_left = f.h.descriptor & 0x10;
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = source.next();
    if (!p) return tga_damaged("the pixel data ends early");
    uint8_t* o = rgba + size_t{right_to_left ? width - 1 - x : x} * 4;
    if (!to_rgba(f, p, o)) {
      const uint32_t index = f.h.depth == 8 ? p[0] : read_le16(p);
      return tga_damaged("colour index " + std::to_string(index) + " is outside the colour map");
    }
  }
  return {};
}

}  // namespace

bool tga_header_holds(std::span<const uint8_t> start) {
  return start.size() >= header_bytes && holds(read_header(start.data()));
}

error decode_tga(std::span<const uint8_t> bytes, row_sink& out) {
  if (!tga_header_holds(bytes)) return make_error(error_code::unknown_format);
  picture_format f;
  f.h = read_header(bytes.data());
  const header& h = f.h;
  if (error e = check_dimensions(h.width, h.height)) return e;

  const size_t size = bytes.size();
  const unsigned map_entry = (h.map_bits + 7) / 8;
  const uint64_t map_at = header_bytes + h.id_length;
  const uint64_t data_at = map_at + uint64_t{h.map_type} * h.map_length * map_entry;
  if (data_at > size) return tga_damaged("the file is cut short in its colour map");

  // The extension area's attributes type, where the file has a TGA 2.0
  // footer pointing to one.
  int attributes = -1;
  if (size >= header_bytes + footer_bytes &&
      std::memcmp(bytes.data() + size - 18, footer_signature, sizeof footer_signature) == 0) {
    const uint64_t extension = read_le32(bytes.data() + size - footer_bytes);
    if (extension >= header_bytes && extension + extension_bytes <= size - footer_bytes &&
        read_le16(bytes.data() + extension) == extension_bytes) {
      attributes = bytes[extension + attributes_at];
    }
  }
  const bool channel = h.mapped() ? h.map_bits == 32 || (h.map_bits == 16 && h.alpha_bits() > 0)
                       : h.grey() ? h.depth == 16
                                  : h.depth == 32 || (h.depth == 16 && h.alpha_bits() > 0);
  const bool premultiplied = channel && attributes == 4;
  const bool confirmed = channel && (attributes == 3 || attributes == 4);
  f.with_alpha = channel && (attributes < 0 || attributes > 2);

  if (h.mapped()) {
    f.palette.resize(h.map_length);
    const uint8_t* p = bytes.data() + map_at;
    for (uint32_t i = 0; i < h.map_length; ++i, p += map_entry) {
      auto& c = f.palette[i];
      if (map_entry == 2) {
        c = from16(p, true);
      } else {
        c = {p[2], p[1], p[0], uint8_t(map_entry == 4 ? p[3] : 255)};
      }
    }
  }

  const unsigned pixel_bytes = (h.depth + 7) / 8;
  const uint64_t pixels = uint64_t{h.width} * h.height;
  const uint64_t data = size - data_at;
  const uint64_t least = h.rle() ? (pixels + 127) / 128 * (1 + pixel_bytes) : pixels * pixel_bytes;
  if (least > data) {
    if (!h.rle()) return tga_damaged("the file is cut short in the pixels");
    return tga_damaged(std::to_string(h.width) + "x" + std::to_string(h.height) +
                       " pixels, more than a file of " + std::to_string(size) + " bytes can hold");
  }
  const bool top_down = h.descriptor & 0x20;
  const bool whole = h.rle() && !top_down;
  const uint64_t row_bytes = uint64_t{h.width} * 4;
  if (error e = check_held(h.width, h.height, whole ? pixels * 4 : row_bytes)) return e;

  const uint8_t* const data_start = bytes.data() + data_at;
  const uint8_t* const data_end = bytes.data() + size;
  std::vector<uint8_t> row(static_cast<size_t>(row_bytes));
  if (f.with_alpha && !confirmed) {
    // Whether some pixel's alpha is non-zero, decoding it all once.
    pixel_source source(data_start, data_end, pixel_bytes, h.rle());
    bool seen = false;
    for (uint32_t y = 0; y < h.height && !seen; ++y) {
      if (error e = next_row(f, source, row.data())) return e;
      for (uint32_t x = 0; x < h.width && !seen; ++x) seen = row[size_t{x} * 4 + 3] != 0;
    }
    f.with_alpha = seen;
  }
  const auto finish = [&](uint8_t* rgba) {
    if (premultiplied) unpremultiply_rgba(rgba, h.width);
  };

  if (error e = out.begin(h.width, h.height)) return e;
  if (whole) {
    std::vector<uint8_t> picture(static_cast<size_t>(pixels * 4));
    pixel_source source(data_start, data_end, pixel_bytes, true);
    for (uint32_t y = h.height; y-- > 0;) {
      if (error e = next_row(f, source, picture.data() + size_t{y} * size_t(row_bytes))) return e;
    }
    for (uint32_t y = 0; y < h.height; ++y) {
      uint8_t* r = picture.data() + size_t{y} * size_t(row_bytes);
      finish(r);
      out.row(r);
    }
    return {};
  }
  if (h.rle()) {  // top-down
    pixel_source source(data_start, data_end, pixel_bytes, true);
    for (uint32_t y = 0; y < h.height; ++y) {
      if (error e = next_row(f, source, row.data())) return e;
      finish(row.data());
      out.row(row.data());
    }
    return {};
  }
  const size_t stored_row = size_t{h.width} * pixel_bytes;
  for (uint32_t y = 0; y < h.height; ++y) {
    const uint32_t stored = top_down ? y : h.height - 1 - y;
    const uint8_t* p = data_start + size_t{stored} * stored_row;
    pixel_source source(p, p + stored_row, pixel_bytes, false);
    if (error e = next_row(f, source, row.data())) return e;
    finish(row.data());
    out.row(row.data());
  }
  return {};
}

}  // namespace iconmill
