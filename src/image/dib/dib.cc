/*
 * Reads DIB headers and turns their pixels into RGBA rows, for BMP files and for icon entries.
 * read_header fills a header from the bytes, check_depth vets its bits, and set_indexed or
 * set_direct builds a pixel_format (a palette, plain BGR, BGRX or bit fields). any_alpha may then
 * clear that format's alpha, and unpack_row converts one stored row at a time, returning -1 or the
 * first palette index past the palette. decode_icon_dib runs this same path over an icon entry's
 * colour bitmap and then applies its 1-bit AND mask.
 */
#include "image/dib/dib.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

#include "image/byte_reader.h"
#include "image/limits.h"

namespace iconmill {

namespace {

error damage(std::string what) { return make_error(error_code::damaged_image, std::move(what)); }

// Prints a mask as 0x and eight hex digits; the ten characters and the terminator fit in 16.
std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

}  // namespace

namespace dib {

error read_header(std::span<const uint8_t> bytes, bool os2_allowed, header& out) {
  // Reset first, so any field that a short header leaves out stays 0.
  out = header{};
  if (bytes.size() < 4) return damage("the DIB header is cut short");
  const uint8_t* p = bytes.data();
  out.size = read_le32(p);
  const uint32_t size = out.size;
  // Windows sizes are these five exact values. When OS/2 is allowed, 12 is the core header and any
  // other size from 16 to 64 counts as OS/2 2.x. Without it, as for icons, only the five Windows
  // sizes pass.
  const bool windows = size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
  out.core = os2_allowed && size == 12;
  out.os2 = os2_allowed && !windows && size >= 16 && size <= 64;
  if (!windows && !out.core && !out.os2) {
    return make_error(error_code::unsupported_image,
                      "a DIB header of " + std::to_string(size) + " bytes is not read");
  }
  // Checked before any field is read; an OS/2 header is at least 16 bytes, so the 16-bit depth at
  // offset 14 is always inside it.
  if (bytes.size() < size) {
    return damage("the DIB header is cut short: it gives " + std::to_string(size) + " bytes, " +
                  std::to_string(bytes.size()) + " are there");
  }
  out.end = size;
  if (out.core) {
    // The core header's width and height are unsigned 16-bit values, so they are never negative
    // here; the depth sits at offset 10, after the planes.
    out.width = int32_t(read_le16(p + 4));
    out.height = int32_t(read_le16(p + 6));
    out.bits = read_le16(p + 10);
    return {};
  }
  // OS/2 2.x headers may stop after any field; the fields left out are 0.
  const auto field32 = [&](uint32_t at) { return at + 4 <= size ? read_le32(p + at) : 0; };
  out.width = int32_t(field32(4));
  out.height = int32_t(field32(8));
  out.bits = read_le16(p + 14);
  out.compression = field32(16);
  out.colours_used = field32(32);
  // OS/2 headers carry no masks, and their compression values 3 and 4 are Huffman and RLE24, which
  // the BMP decoder refuses.
  if (out.os2) return {};
  // Headers of 52 bytes or more hold the red, green and blue masks at offset 40; only those of 56
  // bytes or more hold the alpha mask at 52.
  if (size >= 52) {
    for (uint32_t i = 0; i < 3; ++i) out.masks[i] = read_le32(p + 40 + 4 * i);
    if (size >= 56) out.masks[3] = read_le32(p + 52);
  } else if (out.compression == bi_bitfields || out.compression == bi_alphabitfields) {
    const size_t count = out.compression == bi_bitfields ? 3 : 4;
    if (bytes.size() < size + 4 * count)
      return damage("the bit masks after the header are cut short");
    for (size_t i = 0; i < count; ++i) out.masks[i] = read_le32(p + size + 4 * i);
    out.end += 4 * count;
  }
  return {};
}

void set_indexed(pixel_format& out, uint32_t width, uint32_t bits, const uint8_t* entries,
                 size_t count, size_t entry_bytes) {
  out.type = pixel_format::kind::indexed;
  out.width = width;
  out.bits = bits;
  out.alpha = false;
  // At most 256 entries are kept. Entries are stored blue, green, red (3 bytes for a core header,
  // 4 otherwise) and become opaque RGBA.
  out.palette_size = uint32_t(std::min<size_t>(count, 256));
  for (uint32_t i = 0; i < out.palette_size; ++i) {
    const uint8_t* e = entries + i * entry_bytes;
    out.palette[i] = {e[2], e[1], e[0], 255};
  }
}

error set_fields(pixel_format& out, uint32_t width, uint32_t bits,
                 const std::array<uint32_t, 4>& masks) {
  static const char* const names[] = {"red", "green", "blue", "alpha"};
  out.type = pixel_format::kind::fields;
  out.width = width;
  out.bits = bits;
  // The bits a pixel owns, e.g. 0xffff at 16; 32 is taken apart because shifting 1 by 32 is
  // undefined.
  const uint32_t all = bits >= 32 ? 0xffffffffu : (uint32_t{1} << bits) - 1;
  for (size_t i = 0; i < 4; ++i) {
    const uint32_t mask = masks[i];
    field& f = out.fields[i];
    f = field{};
    // An empty field keeps max 0; unpack_row then writes 0 for a colour and 255 for alpha.
    if (mask == 0) continue;
    if ((mask & ~all) != 0) {
      return damage(std::string("the ") + names[i] + " mask " + hex(mask) + " reaches past the " +
                    std::to_string(bits) + " bits of a pixel");
    }
    // Shifting out the trailing zeros must leave 2^n-1. For 0x7c00 this leaves 0x1f, and 0x1f &
    // 0x20 is 0, so it passes; for 0x5 it leaves 5, and 5 & 6 is 4, so it is refused.
    const uint32_t run = mask >> std::countr_zero(mask);
    if ((run & (run + 1)) != 0) {
      return damage(std::string("the ") + names[i] + " mask " + hex(mask) +
                    " is not one run of bits");
    }
    // Each mask is compared only with those before it, so each pair is checked once.
    for (size_t j = 0; j < i; ++j) {
      if ((masks[j] & mask) != 0) {
        return damage(std::string("the ") + names[j] + " and " + names[i] + " masks overlap (" +
                      hex(masks[j]) + " and " + hex(mask) + ")");
      }
    }
    f.mask = mask;
    f.shift = uint32_t(std::countr_zero(mask));
    f.max = run;
    // For fields of up to 8 bits, values are scaled to 0..255 with rounding: with run 31, v = 16
    // gives (4080 + 15) / 31 = 132. Wider fields are scaled per pixel in field_value.
    if (run <= 255) {
      for (uint32_t v = 0; v <= run; ++v) f.table[v] = uint8_t((v * 255 + run / 2) / run);
    }
  }
  // Alpha here means only that an alpha mask exists; callers clear it when any_alpha finds no
  // non-zero field.
  out.alpha = out.fields[3].max != 0;
  return {};
}

error check_depth(uint32_t bits) {
  switch (bits) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      return {};
    case 2:
    case 64:
      return make_error(error_code::unsupported_image,
                        std::to_string(bits) + " bits a pixel is not read");
    default:
      return damage("a depth of " + std::to_string(bits) + " bits a pixel");
  }
}

error set_direct(pixel_format& out, uint32_t width, const header& h, fourth_byte fourth) {
  if (h.bits == 24) {
    out.type = pixel_format::kind::bgr;
    out.width = width;
    out.bits = 24;
    return {};
  }
  // A 32-bit BI_RGB pixel's fourth byte is alpha only when the caller asks: icons pass alpha, BMP
  // passes ignored.
  if (h.compression == bi_rgb && h.bits == 32) {
    out.type = pixel_format::kind::bgrx;
    out.width = width;
    out.bits = 32;
    out.alpha = fourth == fourth_byte::alpha;
    return {};
  }
  // A 16-bit BI_RGB pixel is 5-5-5 with these masks, leaving the top bit unused; any other pixel
  // takes the header's masks.
  const std::array<uint32_t, 4> masks =
      h.compression == bi_rgb ? std::array<uint32_t, 4>{0x7c00, 0x3e0, 0x1f, 0} : h.masks;
  return set_fields(out, width, h.bits, masks);
}

namespace {

uint8_t field_value(const field& f, uint32_t pixel) {
  // For wide fields such as a 10-bit run of 1023, v = 512 gives (130560 + 511) / 1023 = 128.
  const uint32_t v = (pixel & f.mask) >> f.shift;
  if (f.max <= 255) return f.table[v];
  return uint8_t((uint64_t{v} * 255 + f.max / 2) / f.max);
}

template <uint32_t bits>
int unpack_indexed(const pixel_format& format, const uint8_t* row, uint8_t* rgba) {
  constexpr uint32_t per_byte = 8 / bits;
  constexpr uint32_t low = (1u << bits) - 1;
  int bad = -1;
  for (uint32_t x = 0; x < format.width; ++x) {
    // Pixels are packed from the high bits down: at 4 bits, x = 2 is the high nibble of byte 1
    // (shift 4) and x = 3 is its low nibble (shift 0).
    const uint32_t index = (row[x / per_byte] >> ((per_byte - 1 - x % per_byte) * bits)) & low;
    if (index >= format.palette_size) {
      // Only the first bad index is kept; its pixel is left unwritten while the row goes on, and
      // callers refuse the picture on any value of 0 or more.
      if (bad < 0) bad = int(index);
      continue;
    }
    std::copy_n(format.palette[index].data(), 4, rgba + size_t{x} * 4);
  }
  return bad;
}

}  // namespace

int unpack_row(const pixel_format& format, const uint8_t* row, uint8_t* rgba) {
  const uint32_t width = format.width;
  switch (format.type) {
    case pixel_format::kind::indexed:
      // set_indexed is called only for depths of 8 or less that check_depth has passed, so
      // anything not 1 or 4 here is 8.
      if (format.bits == 1) return unpack_indexed<1>(format, row, rgba);
      if (format.bits == 4) return unpack_indexed<4>(format, row, rgba);
      return unpack_indexed<8>(format, row, rgba);
    case pixel_format::kind::bgr:
      for (uint32_t x = 0; x < width; ++x, row += 3, rgba += 4) {
        rgba[0] = row[2];
        rgba[1] = row[1];
        rgba[2] = row[0];
        rgba[3] = 255;
      }
      return -1;
    case pixel_format::kind::bgrx:
      for (uint32_t x = 0; x < width; ++x, row += 4, rgba += 4) {
        rgba[0] = row[2];
        rgba[1] = row[1];
        rgba[2] = row[0];
        rgba[3] = format.alpha ? row[3] : 255;
      }
      return -1;
    case pixel_format::kind::fields: {
      const bool wide = format.bits == 32;
      // Alpha is read from the field only when the format still has alpha and an alpha mask;
      // otherwise the pixel is opaque.
      const bool alpha = format.alpha && format.fields[3].max != 0;
      for (uint32_t x = 0; x < width; ++x, rgba += 4) {
        uint32_t pixel;
        if (wide) {
          pixel = read_le32(row);
          row += 4;
        } else {
          pixel = read_le16(row);
          row += 2;
        }
        for (size_t c = 0; c < 3; ++c) {
          rgba[c] = format.fields[c].max != 0 ? field_value(format.fields[c], pixel) : 0;
        }
        rgba[3] = alpha ? field_value(format.fields[3], pixel) : 255;
      }
      return -1;
    }
  }
  return -1;
}

// Stops at the first pixel whose fourth byte or alpha field is non-zero; indexed and BGR formats
// always give false.
bool any_alpha(const pixel_format& format, const uint8_t* rows, size_t stride, uint32_t count) {
  for (uint32_t y = 0; y < count; ++y, rows += stride) {
    if (format.type == pixel_format::kind::bgrx) {
      for (uint32_t x = 0; x < format.width; ++x) {
        if (rows[size_t{x} * 4 + 3] != 0) return true;
      }
    } else if (format.type == pixel_format::kind::fields) {
      const uint32_t mask = format.fields[3].mask;
      for (uint32_t x = 0; x < format.width; ++x) {
        const uint32_t pixel =
            format.bits == 32 ? read_le32(rows + size_t{x} * 4) : read_le16(rows + size_t{x} * 2);
        if ((pixel & mask) != 0) return true;
      }
    }
  }
  return false;
}

// Says "colour" for a palette of one and "colours" for any other size.
std::string bad_index_text(int index, uint32_t palette_size) {
  return "palette index " + std::to_string(index) + " out of range: the palette has " +
         std::to_string(palette_size) + (palette_size == 1 ? " colour" : " colours");
}

}  // namespace dib

namespace {

// The header of an icon entry, judged; `height` is the picture's.
error read_icon_header(std::span<const uint8_t> entry, dib::header& h, uint32_t& width,
                       uint32_t& height) {
  // OS/2 is not allowed here, so 12-byte and OS/2 headers come back as unsupported.
  if (error e = dib::read_header(entry, false, h)) return e;
  if (h.width < 0) return damage("the width is negative (" + std::to_string(h.width) + ")");
  if (h.height < 0) {
    return damage("the height is negative (" + std::to_string(h.height) +
                  "): an icon's bitmap is stored bottom-up");
  }
  switch (h.compression) {
    case dib::bi_rgb:
      break;
    case dib::bi_bitfields:
    case dib::bi_alphabitfields:
      if (h.bits != 16 && h.bits != 32) {
        return damage("bit fields at " + std::to_string(h.bits) + " bits a pixel");
      }
      break;
    case dib::bi_rle8:
    case dib::bi_rle4:
      return make_error(error_code::unsupported_image, "RLE-compressed icon bitmaps are not read");
    case dib::bi_jpeg:
      return make_error(error_code::unsupported_image,
                        "the pixels are a JPEG file inside the bitmap, which is not read");
    case dib::bi_png:
      return make_error(error_code::unsupported_image,
                        "the pixels are a PNG file inside the bitmap, which is not read");
    default:
      return damage("unknown compression " + std::to_string(h.compression));
  }
  if (error e = dib::check_depth(h.bits)) return e;
  width = uint32_t(h.width);
  // An icon's header height covers the colour bitmap and the AND mask together, so the picture has
  // half of it: 64 gives 32, and an odd 65 also gives 32.
  height = uint32_t(h.height) / 2;
  return {};
}

}  // namespace

error read_icon_dib_header(std::span<const uint8_t> entry, icon_dib_header& out) {
  dib::header h;
  uint32_t width = 0, height = 0;
  if (error e = read_icon_header(entry, h, width, height)) return e;
  out.width = width;
  out.height = height;
  out.bits = h.bits;
  return {};
}

error decode_icon_dib(std::span<const uint8_t> entry, rgba_picture& out) {
  dib::header h;
  uint32_t width = 0, height = 0;
  if (error e = read_icon_header(entry, h, width, height)) return e;
  if (error e = check_dimensions(width, height)) return e;

  // Palettes at 16 bits and more are optional hints, stored all the same.
  const uint64_t full = h.bits <= 8 ? uint64_t{1} << h.bits : 0;
  const uint64_t stored = h.colours_used != 0 ? h.colours_used : full;
  // Icon palette entries are always 4 bytes each, since core headers are refused.
  const uint64_t colour_at = h.end + stored * 4;
  const uint64_t stride = dib::row_bytes(width, h.bits);
  const uint64_t colour_end = colour_at + stride * height;
  if (colour_end > entry.size()) {
    return damage(
        "the entry is cut short: " + std::to_string(width) + "x" + std::to_string(height) +
        " pixels at " + std::to_string(h.bits) + " bits need " + std::to_string(colour_end) +
        " bytes with the header and palette, the entry has " + std::to_string(entry.size()));
  }
  const uint64_t mask_stride = dib::row_bytes(width, 1);
  const uint64_t mask_end = colour_end + mask_stride * height;
  // The mask is optional: an entry ending exactly at colour_end has none, but one that ends
  // partway into the mask is refused.
  const bool has_mask = mask_end <= entry.size();
  if (!has_mask && colour_end != entry.size()) {
    return damage(
        "the entry is cut short inside its AND mask: " + std::to_string(entry.size() - colour_end) +
        " of its " + std::to_string(mask_end - colour_end) + " bytes are there");
  }

  const uint8_t* const colour = entry.data() + colour_at;
  dib::pixel_format format;
  if (h.bits <= 8) {
    dib::set_indexed(format, width, h.bits, entry.data() + h.end, size_t(std::min(stored, full)),
                     4);
  } else if (error e = dib::set_direct(format, width, h, dib::fourth_byte::alpha)) {
    return e;
  }
  // An alpha channel counts only if some pixel's alpha is non-zero; otherwise the AND mask, if
  // present, sets the transparency.
  if (format.alpha) format.alpha = dib::any_alpha(format, colour, size_t(stride), height);
  const bool use_mask = !format.alpha && has_mask;

  if (error e = allocate_picture(width, height, out)) return e;
  const uint8_t* const mask = entry.data() + colour_end;
  for (uint32_t y = 0; y < height; ++y) {
    // Stored rows run bottom-up, so picture row 0 comes from the last stored row.
    const uint32_t stored_row = height - 1 - y;
    uint8_t* const rgba = out.pixels.data() + size_t{y} * width * 4;
    const int bad = dib::unpack_row(format, colour + stored_row * stride, rgba);
    if (bad >= 0) return damage(dib::bad_index_text(bad, format.palette_size));
    if (!use_mask) continue;
    const uint8_t* const bits = mask + stored_row * mask_stride;
    for (uint32_t x = 0; x < width; ++x) {
      // Mask bits are read from the high bit down; a set bit makes that pixel transparent while
      // its colour is kept.
      if ((bits[x / 8] >> (7 - x % 8)) & 1) rgba[size_t{x} * 4 + 3] = 0;
    }
  }
  return {};
}

}  // namespace iconmill
