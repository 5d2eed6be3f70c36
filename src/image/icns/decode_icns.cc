// macOS icons (ICNS): the container, the choice of entries, and the entries
// themselves.
//
// The file is "icns", its length (big-endian, header included), then
// elements: a four-character type, a length that includes the element's own
// 8-byte header, the data. Only the main set of icons is read: the sets
// nested in elements of their own (dark mode "\xFD\xD9\x2F\xA8", selected
// "slct", template "sbtp"), the table of contents, the version, name and
// info elements, and every type not named below are skipped. So are the
// 1-bit, 4-bit and 8-bit entries (ICN#, icl8, ics4 and their kin), even
// where no other entry has their size; a file that holds nothing else is
// refused as such.
//
// The entries read, and the size each counts as:
// - PNG or JPEG 2000 data (ic07 to ic14, icp4 to icp6; ic04, ic05 and icsb
//   may hold it too), told by its own signature, whatever the type says:
//   the size is the picture's own, from its IHDR or its JP2 image header or
//   codestream SIZ, and the decoded picture must have it. An entry that is
//   not square is not used.
// - "ARGB" then the four channels run-length coded (ic04 16, ic05 32,
//   icsb 18 pixels a side).
// - 24-bit RGB, the three channels run-length coded or, when the data is
//   exactly 3 bytes a pixel, stored as RGB triples: is32 16, il32 32,
//   ih32 48 and it32 128 (whose data begins with four zero bytes), with
//   the 8-bit alpha of s8mk, l8mk, h8mk and t8mk; without its mask an entry
//   is opaque.
// Run-length coding: a byte n below 128 is followed by n + 1 literal bytes;
// n of 128 or more by one byte repeated n - 125 times. A channel whose runs
// end early or run past its pixels is damaged.
//
// For each size asked for, the entry of that size that reads best (PNG,
// ARGB, JPEG 2000, then RGB with its mask, then RGB alone), the first of
// equals, is put as drawn; the rest is scaled from the largest entry, the
// best of equal size. A JPEG 2000 entry that this build does not read
// (decode_jp2() fails with unsupported_image) leaves the choice to the other
// entries; any other failure of a chosen entry fails the file, naming the
// entry ("ICNS: entry 'ic08': PNG: CRC mismatch in chunk IDAT"), as the file
// is damaged.
//
// Hostile files: a length in the header beyond the file, an element whose
// length runs past the end or is shorter than its header, and more than
// max_elements elements, are refused before anything is allocated for them;
// each entry's picture is bounded by the limits as any picture is; at most
// one decode per size asked for and one of the largest entry.

#include "image/icns/decode_icns.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "image/byte_reader.h"
#include "image/jp2/decode_jp2.h"
#include "image/limits.h"
#include "image/picture.h"
#include "image/png/decode_png.h"
#include "image/png/signature.h"

namespace iconmill {

namespace {

constexpr size_t header_bytes = 8;
// Far more than any icon family holds (about thirty at most).
constexpr uint32_t max_elements = 1024;

constexpr uint32_t code(const char (&c)[5]) {
  return uint32_t{uint8_t(c[0])} << 24 | uint32_t{uint8_t(c[1])} << 16 |
         uint32_t{uint8_t(c[2])} << 8 | uint32_t{uint8_t(c[3])};
}

// How an entry's data is stored; the order is the preference among entries
// of one size.
enum class storage { rgb, rgb_masked, jp2, argb, png };

enum class holds {
  png_or_jp2,       // a whole PNG or JPEG 2000 file
  argb_png_or_jp2,  // the same, or "ARGB" and run-length coded channels
  rgb,              // run-length coded (or plain) 24-bit RGB
  mask,             // 8-bit alpha for an rgb entry
  low_depth,        // 1, 4 or 8 bits: not read
};

struct entry_type {
  uint32_t type;
  holds data;
  uint32_t side;  // for the entries whose data does not give it
  uint32_t mask;  // an rgb entry's mask type
  size_t skip;    // bytes before the run-length data
};

constexpr entry_type entry_types[] = {
    {code("ic07"), holds::png_or_jp2, 0, 0, 0},
    {code("ic08"), holds::png_or_jp2, 0, 0, 0},
    {code("ic09"), holds::png_or_jp2, 0, 0, 0},
    {code("ic10"), holds::png_or_jp2, 0, 0, 0},
    {code("ic11"), holds::png_or_jp2, 0, 0, 0},
    {code("ic12"), holds::png_or_jp2, 0, 0, 0},
    {code("ic13"), holds::png_or_jp2, 0, 0, 0},
    {code("ic14"), holds::png_or_jp2, 0, 0, 0},
    {code("icp4"), holds::png_or_jp2, 0, 0, 0},
    {code("icp5"), holds::png_or_jp2, 0, 0, 0},
    {code("icp6"), holds::png_or_jp2, 0, 0, 0},
    {code("ic04"), holds::argb_png_or_jp2, 16, 0, 0},
    {code("ic05"), holds::argb_png_or_jp2, 32, 0, 0},
    {code("icsb"), holds::argb_png_or_jp2, 18, 0, 0},
    {code("is32"), holds::rgb, 16, code("s8mk"), 0},
    {code("il32"), holds::rgb, 32, code("l8mk"), 0},
    {code("ih32"), holds::rgb, 48, code("h8mk"), 0},
    {code("it32"), holds::rgb, 128, code("t8mk"), 4},
    {code("s8mk"), holds::mask, 16, 0, 0},
    {code("l8mk"), holds::mask, 32, 0, 0},
    {code("h8mk"), holds::mask, 48, 0, 0},
    {code("t8mk"), holds::mask, 128, 0, 0},
    {code("ICN#"), holds::low_depth, 0, 0, 0},
    {code("icl4"), holds::low_depth, 0, 0, 0},
    {code("icl8"), holds::low_depth, 0, 0, 0},
    {code("ics#"), holds::low_depth, 0, 0, 0},
    {code("ics4"), holds::low_depth, 0, 0, 0},
    {code("ics8"), holds::low_depth, 0, 0, 0},
    {code("icm#"), holds::low_depth, 0, 0, 0},
    {code("icm4"), holds::low_depth, 0, 0, 0},
    {code("icm8"), holds::low_depth, 0, 0, 0},
    {code("ich#"), holds::low_depth, 0, 0, 0},
    {code("ich4"), holds::low_depth, 0, 0, 0},
    {code("ich8"), holds::low_depth, 0, 0, 0},
};

const entry_type* find_type(uint32_t type) {
  for (const entry_type& t : entry_types) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// 'ic08', with any byte that is not printable ASCII as \xNN.
std::string type_text(uint32_t type) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = uint8_t(type >> shift);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      text += char(c);
    } else {
      static const char digits[] = "0123456789ABCDEF";
      text += "\\x";
      text += digits[c >> 4];
      text += digits[c & 15];
    }
  }
  return text + "'";
}

bool starts_with(std::span<const uint8_t> bytes, const char* magic, size_t n) {
  return bytes.size() >= n && std::memcmp(bytes.data(), magic, n) == 0;
}

constexpr char jp2_signature[] = "\0\0\0\x0cjP  \r\n\x87\n";
constexpr char jp2_codestream[] = "\xff\x4f\xff\x51";

bool is_jp2(std::span<const uint8_t> data) {
  return starts_with(data, jp2_signature, 12) || starts_with(data, jp2_codestream, 4);
}

error read_png_size(std::span<const uint8_t> data, uint32_t& width, uint32_t& height) {
  constexpr size_t ihdr_at = png::signature.size();
  if (data.size() < ihdr_at + 16) {
    return make_error(error_code::damaged_image, "PNG: the entry is cut short inside IHDR");
  }
  if (std::memcmp(data.data() + ihdr_at + 4, "IHDR", 4) != 0) {
    return make_error(error_code::damaged_image, "PNG: the first chunk is not IHDR");
  }
  width = read_be32(data.data() + ihdr_at + 8);
  height = read_be32(data.data() + ihdr_at + 12);
  return {};
}

// The size of a JPEG 2000 picture: from a bare codestream's SIZ marker
// segment, or from the image header box that opens a JP2 file's header box.
error read_jp2_size(std::span<const uint8_t> data, uint32_t& width, uint32_t& height) {
  const auto cut = [] {
    return make_error(error_code::damaged_image, "JPEG 2000: the header is cut short");
  };
  if (starts_with(data, jp2_codestream, 4)) {
    if (data.size() < 24) return cut();
    const uint32_t x = read_be32(data.data() + 8), y = read_be32(data.data() + 12);
    const uint32_t x0 = read_be32(data.data() + 16), y0 = read_be32(data.data() + 20);
    width = x > x0 ? x - x0 : 0;
    height = y > y0 ? y - y0 : 0;
    return {};
  }
  // Boxes: a 4-byte length (0: to the end; 1: an 8-byte length follows),
  // a 4-byte type. At most a few precede the header box.
  size_t at = 0;
  for (int box = 0; box < 16 && at + 8 <= data.size(); ++box) {
    uint64_t length = read_be32(data.data() + at);
    size_t head = 8;
    if (length == 1) {
      if (at + 16 > data.size()) return cut();
      length = uint64_t{read_be32(data.data() + at + 8)} << 32 | read_be32(data.data() + at + 12);
      head = 16;
    } else if (length == 0) {
      length = data.size() - at;
    }
    if (length < head || length > data.size() - at) {
      return make_error(error_code::damaged_image,
                        "JPEG 2000: a box runs past the end of the entry");
    }
    if (std::memcmp(data.data() + at + 4, "jp2h", 4) == 0) {
      const uint8_t* ihdr = data.data() + at + head;
      if (length - head < 16 || std::memcmp(ihdr + 4, "ihdr", 4) != 0) {
        return make_error(error_code::damaged_image,
                          "JPEG 2000: the header box does not begin with the image header");
      }
      height = read_be32(ihdr + 8);
      width = read_be32(ihdr + 12);
      return {};
    }
    at += size_t(length);
  }
  return make_error(error_code::damaged_image, "JPEG 2000: no header box");
}

// Unpacks one channel of `pixels` bytes from data[at...] into every fourth
// byte of `out`, moving `at` past it.
error unpack_channel(std::span<const uint8_t> data, size_t& at, uint8_t* out, size_t pixels,
                     const char* channel) {
  const auto fault = [&](const char* what) {
    return make_error(error_code::damaged_image,
                      std::string("the ") + channel + " channel's data " + what);
  };
  size_t done = 0;
  while (done < pixels) {
    if (at >= data.size()) return fault("ends early");
    const uint8_t n = data[at++];
    const size_t run = n < 0x80 ? size_t{n} + 1 : size_t{n} - 125;
    if (run > pixels - done) {
      return fault(("runs past its " + std::to_string(pixels) + " pixels").c_str());
    }
    if (n < 0x80) {
      if (run > data.size() - at) return fault("ends early");
      for (size_t i = 0; i < run; ++i) out[(done + i) * 4] = data[at + i];
      at += run;
    } else {
      if (at >= data.size()) return fault("ends early");
      for (size_t i = 0; i < run; ++i) out[(done + i) * 4] = data[at];
      ++at;
    }
    done += run;
  }
  return {};
}

struct entry_info {
  uint32_t type = 0;
  std::span<const uint8_t> data;  // after the element's header
  storage kind = storage::rgb;
  uint32_t side = 0;
  size_t skip = 0;
  std::span<const uint8_t> mask;  // an rgb_masked entry's
  uint32_t mask_type = 0;
};

class icns_reader {
 public:
  icns_reader(std::span<const uint8_t> bytes, icon_sink& out) : bytes_(bytes), out_(out) {}
  error read();

 private:
  error read_elements();
  error add_entry(uint32_t type, const entry_type& t, std::span<const uint8_t> data);
  // The entry's picture; its failure is its own, not yet named.
  error decode_entry(const entry_info& e, rgba_picture& picture) const;
  error unpack(const entry_info& e, rgba_picture& picture) const;
  error entry_failure(const entry_info& e, error inner) const;
  error nothing_read() const;

  std::span<const uint8_t> bytes_;
  icon_sink& out_;
  std::vector<entry_info> usable_;
  error first_refusal_;
  bool low_depth_ = false;
  // The first JPEG 2000 entry that this build turned down, and its failure;
  // the others are taken to be alike, and are not used after it.
  const entry_info* jp2_unread_ = nullptr;
  error jp2_failure_;
};

// The entry's own failure, with its code, named by its type.
error icns_reader::entry_failure(const entry_info& e, error inner) const {
  std::string detail = "ICNS: entry " + type_text(e.type);
  if (!inner.detail.empty()) detail += ": " + inner.detail;
  return make_error(inner.code, std::move(detail));
}

error icns_reader::add_entry(uint32_t type, const entry_type& t, std::span<const uint8_t> data) {
  entry_info e;
  e.type = type;
  e.data = data;
  e.side = t.side;
  if (png::has_signature(data) || is_jp2(data)) {
    e.kind = is_jp2(data) ? storage::jp2 : storage::png;
    uint32_t width = 0, height = 0;
    error refused = e.kind == storage::png ? read_png_size(data, width, height)
                                           : read_jp2_size(data, width, height);
    if (!refused) refused = check_dimensions(width, height);
    if (!refused && width != height) {
      refused =
          make_error(error_code::unsupported_image,
                     std::to_string(width) + "x" + std::to_string(height) + " pixels, not square");
    }
    if (refused) return refused;
    e.side = width;
  } else if (t.data == holds::argb_png_or_jp2 && starts_with(data, "ARGB", 4)) {
    e.kind = storage::argb;
    e.skip = 4;
  } else if (t.data == holds::rgb) {
    e.kind = storage::rgb;
    e.skip = t.skip;
    e.mask_type = t.mask;
    if (data.size() < t.skip || std::memcmp(data.data(), "\0\0\0\0", t.skip) != 0) {
      return make_error(error_code::damaged_image, "the data does not begin with four zero bytes");
    }
  } else {
    return make_error(error_code::damaged_image, "the data is neither PNG nor JPEG 2000");
  }
  usable_.push_back(e);
  return {};
}

error icns_reader::read_elements() {
  if (bytes_.size() < header_bytes)
    return damaged("ICNS", "the file is cut short inside its header");
  const uint32_t length = read_be32(bytes_.data() + 4);
  if (length < header_bytes || length > bytes_.size()) {
    return damaged("ICNS", "the header gives a length of " + std::to_string(length) +
                               " bytes, the file has " + std::to_string(bytes_.size()));
  }
  const std::span<const uint8_t> family = bytes_.first(length);
  std::vector<std::pair<uint32_t, std::span<const uint8_t>>> masks;
  uint32_t elements = 0;
  for (size_t at = header_bytes; at < family.size();) {
    if (++elements > max_elements) {
      return damaged("ICNS", "more than " + std::to_string(max_elements) + " elements");
    }
    if (family.size() - at < header_bytes) {
      return damaged(
          "ICNS", "the file is cut short inside the element header at byte " + std::to_string(at));
    }
    const uint32_t type = read_be32(family.data() + at);
    const uint32_t size = read_be32(family.data() + at + 4);
    if (size < header_bytes || size > family.size() - at) {
      return damaged("ICNS", "element " + type_text(type) + " at byte " + std::to_string(at) +
                                 " gives a length of " + std::to_string(size) + " bytes, " +
                                 std::to_string(family.size() - at) + " are left");
    }
    const std::span<const uint8_t> data = family.subspan(at + header_bytes, size - header_bytes);
    at += size;
    const entry_type* t = find_type(type);
    if (!t) continue;
    if (t->data == holds::low_depth) {
      low_depth_ = true;
    } else if (t->data == holds::mask) {
      masks.emplace_back(type, data);
    } else if (error refused = add_entry(type, *t, data)) {
      if (!first_refusal_) {
        entry_info e;
        e.type = type;
        first_refusal_ = entry_failure(e, std::move(refused));
      }
    }
  }
  // Each rgb entry takes the first mask of its type.
  for (entry_info& e : usable_) {
    if (e.kind != storage::rgb) continue;
    for (const auto& [type, data] : masks) {
      if (type == e.mask_type) {
        e.mask = data;
        e.kind = storage::rgb_masked;
        break;
      }
    }
  }
  return {};
}

// The run-length coded (or plain) entries, of the side their type gives.
error icns_reader::unpack(const entry_info& e, rgba_picture& picture) const {
  if (error failed = allocate_picture(e.side, e.side, picture)) return failed;
  const size_t pixels = size_t{e.side} * e.side;
  uint8_t* p = picture.pixels.data();
  const std::span<const uint8_t> data = e.data.subspan(e.skip);
  size_t at = 0;
  if (e.kind == storage::argb) {
    static const char* const names[] = {"alpha", "red", "green", "blue"};
    static const size_t offsets[] = {3, 0, 1, 2};
    for (size_t c = 0; c < 4; ++c) {
      if (error failed = unpack_channel(data, at, p + offsets[c], pixels, names[c])) return failed;
    }
    return {};
  }
  if (data.size() == pixels * 3) {
    for (size_t i = 0; i < pixels; ++i) std::memcpy(p + i * 4, data.data() + i * 3, 3);
  } else {
    static const char* const names[] = {"red", "green", "blue"};
    for (size_t c = 0; c < 3; ++c) {
      if (error failed = unpack_channel(data, at, p + c, pixels, names[c])) return failed;
    }
  }
  if (e.kind == storage::rgb_masked && e.mask.size() < pixels) {
    return make_error(error_code::damaged_image, "its mask " + type_text(e.mask_type) + " holds " +
                                                     std::to_string(e.mask.size()) + " bytes, " +
                                                     std::to_string(pixels) + " are needed");
  }
  for (size_t i = 0; i < pixels; ++i) {
    p[i * 4 + 3] = e.kind == storage::rgb_masked ? e.mask[i] : 255;
  }
  return {};
}

error icns_reader::decode_entry(const entry_info& e, rgba_picture& picture) const {
  error failed;
  if (e.kind == storage::png || e.kind == storage::jp2) {
    picture_sink sink(picture);
    failed = e.kind == storage::png ? decode_png(e.data, sink) : decode_jp2(e.data, sink);
    if (!failed && (picture.width != e.side || picture.height != e.side)) {
      failed = make_error(error_code::damaged_image,
                          "decoded as " + std::to_string(picture.width) + "x" +
                              std::to_string(picture.height) + " pixels, its header gives " +
                              std::to_string(e.side) + "x" + std::to_string(e.side));
    }
  } else {
    failed = unpack(e, picture);
  }
  return failed;
}

error icns_reader::nothing_read() const {
  if (jp2_unread_) {
    return make_error(jp2_failure_.code, "ICNS: its only icons are JPEG 2000: entry " +
                                             type_text(jp2_unread_->type) + ": " +
                                             jp2_failure_.detail);
  }
  if (first_refusal_) return first_refusal_;
  if (low_depth_) {
    return make_error(error_code::unsupported_image,
                      "ICNS: its only icons are of 1, 4 or 8 bits, which are not read");
  }
  return damaged("ICNS", "the file holds no icon");
}

error icns_reader::read() {
  if (error e = read_elements()) return e;
  const std::span<const uint32_t> sizes = out_.sizes();
  // Twice at most: again without the JPEG 2000 entries when this build
  // turns the first chosen one down.
  for (;;) {
    std::vector<const entry_info*> drawn(sizes.size(), nullptr);
    const entry_info* largest = nullptr;
    for (const entry_info& e : usable_) {
      if (jp2_unread_ && e.kind == storage::jp2) continue;
      for (size_t i = 0; i < sizes.size(); ++i) {
        if (e.side == sizes[i] && (!drawn[i] || e.kind > drawn[i]->kind)) drawn[i] = &e;
      }
      if (!largest || e.side > largest->side ||
          (e.side == largest->side && e.kind > largest->kind)) {
        largest = &e;
      }
    }
    if (!largest) return nothing_read();
    bool rows_needed = sizes.empty();
    bool largest_drawn = false;
    for (const entry_info* d : drawn) {
      rows_needed = rows_needed || !d;
      largest_drawn = largest_drawn || d == largest;
    }

    // Everything decoded before anything is handed on, so that a JPEG 2000
    // entry turned down leaves the sink untouched; but for the rows of a
    // largest PNG entry, which come straight from its decoder at the end.
    const bool big_in_memory = rows_needed && (largest_drawn || largest->kind != storage::png);
    rgba_picture big;
    std::vector<rgba_picture> squares(sizes.size());
    error failed;
    const entry_info* failed_entry = nullptr;
    if (big_in_memory) {
      failed = decode_entry(*largest, big);
      failed_entry = largest;
    }
    for (size_t i = 0; i < sizes.size() && !failed; ++i) {
      if (!drawn[i]) continue;
      if (big_in_memory && drawn[i] == largest) {
        squares[i] = big;
      } else {
        failed = decode_entry(*drawn[i], squares[i]);
        failed_entry = drawn[i];
      }
    }
    if (failed) {
      if (failed_entry->kind == storage::jp2 && failed.code == error_code::unsupported_image &&
          !jp2_unread_) {
        jp2_unread_ = failed_entry;
        jp2_failure_ = std::move(failed);
        continue;
      }
      return entry_failure(*failed_entry, std::move(failed));
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (drawn[i]) out_.put_square(i, std::move(squares[i]));
    }
    if (!rows_needed) return {};
    if (big_in_memory) return deliver_picture(big, out_);
    if (error e = decode_png(largest->data, out_)) return entry_failure(*largest, std::move(e));
    return {};
  }
}

}  // namespace

error decode_icns(std::span<const uint8_t> bytes, icon_sink& out) {
  return icns_reader(bytes, out).read();
}

}  // namespace iconmill
