// Icons (ICO) and cursors (CUR): the directory, the choice of entries, and
// the entries themselves, each a whole PNG file or a DIB (dib.h). Shared by
// both builds; PNG entries go through decode_image(), which on Windows is
// WIC's PNG decoder.
//
// What is read of the directory: the header (reserved 0, type 1 or 2, the
// count) and of each entry its byte count and offset. Its widths, heights,
// colour counts, planes and bit counts are not read: real files get them
// wrong, one byte cannot say more than 256, and in a cursor planes and bit
// count are the hotspot. An entry's size and depth are its own header's (the
// PNG's IHDR, or the DIB header). An entry is a PNG when it begins with
// PNG's signature, and only then reaches decode_image(); anything else is a
// DIB. So no entry is taken for another format: an icon inside an icon is a
// DIB whose header claims 65,536 bytes, and is refused.
//
// Hostile and broken directories, and what comes of them:
// - no entries: refused ("the directory holds no entries");
// - a directory longer than the file (65,535 entries in a few bytes): refused
//   before anything is allocated for it;
// - an entry whose bytes do not lie wholly between the end of the directory
//   and the end of the file (an offset outside, a byte count that runs past
//   the end, an entry inside the directory itself) is not used; when none
//   lies within the file, the file is refused;
// - entries that overlap one another are each read on their own: nothing is
//   written, so sharing bytes costs no more than reading them twice;
// - an entry of no bytes, one whose own header cannot be read, or whose size
//   is over the limits (check_dimensions()) or zero, is not used; when no
//   entry is left, the first such entry's failure is the file's, with its
//   code;
// - an entry that disagrees with the directory: the entry's header wins;
// - an entry that fails to decode once chosen (a cut or corrupt PNG, DIB
//   pixels shorter than their header says) fails the whole file with a
//   message naming it ("ICO: entry 3: PNG: CRC mismatch in chunk IDAT"): the
//   file is damaged, and falling back entry after entry would let a directory
//   of 65,535 broken entries cost 65,535 decodes.
// At most one decode per size asked for and one of the largest entry, each
// bounded by the limits as for any picture.

#include "image/dib/decode_ico.h"

#include <cstring>
#include <string>
#include <vector>

#include "image/byte_reader.h"
#include "image/decode/decode_image.h"
#include "image/dib/dib.h"
#include "image/limits.h"
#include "image/picture.h"
#include "image/png/signature.h"

namespace iconmill {

namespace {

constexpr size_t header_bytes = 6;
constexpr size_t entry_bytes = 16;
struct entry_info {
  uint32_t number = 0;  // its place in the directory, from 1
  std::span<const uint8_t> bytes;
  bool png = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits = 0;  // per pixel
  uint64_t area() const { return uint64_t{width} * height; }
};

// Bits per pixel of a PNG colour type at a bit depth, 0 for a pair that PNG
// does not allow.
uint32_t png_bits(uint32_t colour, uint32_t depth) {
  const bool wide = depth == 8 || depth == 16;
  switch (colour) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || wide ? depth : 0;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 ? depth : 0;
    case 2:
      return wide ? 3 * depth : 0;
    case 4:
      return wide ? 2 * depth : 0;
    case 6:
      return wide ? 4 * depth : 0;
    default:
      return 0;
  }
}

// The size and depth of a PNG entry from its IHDR, which must be its first
// chunk. The rest is the PNG decoder's to check.
error read_png_header(std::span<const uint8_t> entry, entry_info& e) {
  constexpr size_t ihdr_at = png::signature.size();
  constexpr size_t ihdr_end = ihdr_at + 8 + 13;
  if (entry.size() < ihdr_end) {
    return make_error(error_code::damaged_image, "PNG: the entry is cut short inside IHDR");
  }
  const uint8_t* p = entry.data() + ihdr_at;
  if (read_be32(p) != 13 || std::memcmp(p + 4, "IHDR", 4) != 0) {
    return make_error(error_code::damaged_image, "PNG: the first chunk is not IHDR");
  }
  e.width = read_be32(p + 8);
  e.height = read_be32(p + 12);
  e.bits = png_bits(p[17], p[16]);
  if (e.bits == 0) {
    return make_error(error_code::damaged_image, "PNG: colour type " + std::to_string(p[17]) +
                                                     " at bit depth " + std::to_string(p[16]) +
                                                     " is not a PNG picture");
  }
  return {};
}

class ico_reader {
 public:
  ico_reader(std::span<const uint8_t> bytes, icon_sink& out) : bytes_(bytes), out_(out) {}
  error read();

 private:
  error read_directory();
  error decode_entry(const entry_info& e, rgba_picture& picture) const;
  error entry_failure(const entry_info& e, error inner) const;

  std::span<const uint8_t> bytes_;
  icon_sink& out_;
  const char* name_ = "ICO";
  std::vector<entry_info> usable_;
};

// The entry's own failure, with its code, named by its place.
error ico_reader::entry_failure(const entry_info& e, error inner) const {
  std::string detail = std::string(name_) + ": entry " + std::to_string(e.number);
  if (!inner.detail.empty()) detail += ": " + inner.detail;
  return make_error(inner.code, std::move(detail));
}

error ico_reader::read_directory() {
  if (bytes_.size() < header_bytes)
    return damaged(name_, "the file is cut short inside its header");
  const uint32_t type = read_le16(bytes_.data() + 2);
  if (read_le16(bytes_.data()) != 0 || (type != 1 && type != 2)) {
    return damaged(name_, "the header is neither an icon's nor a cursor's");
  }
  if (type == 2) name_ = "CUR";
  const uint32_t count = read_le16(bytes_.data() + 4);
  if (count == 0) return damaged(name_, "the directory holds no entries");
  const size_t directory_end = header_bytes + entry_bytes * count;
  if (directory_end > bytes_.size()) {
    return damaged(name_, "the directory of " + std::to_string(count) + " entries needs " +
                              std::to_string(directory_end) + " bytes, the file has " +
                              std::to_string(bytes_.size()));
  }

  uint32_t within = 0;
  error first_refusal;
  usable_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = bytes_.data() + header_bytes + entry_bytes * i;
    const uint64_t size = read_le32(d + 8);
    const uint64_t offset = read_le32(d + 12);
    if (offset < directory_end || offset + size > bytes_.size()) continue;
    ++within;
    entry_info e;
    e.number = i + 1;
    e.bytes = bytes_.subspan(size_t(offset), size_t(size));
    e.png = png::has_signature(e.bytes);
    error refused;
    if (e.bytes.empty()) {
      refused = make_error(error_code::damaged_image, "the entry has no bytes");
    } else if (e.png) {
      refused = read_png_header(e.bytes, e);
    } else {
      icon_dib_header h;
      refused = read_icon_dib_header(e.bytes, h);
      e.width = h.width;
      e.height = h.height;
      e.bits = h.bits;
    }
    if (!refused) refused = check_dimensions(e.width, e.height);
    if (refused) {
      if (!first_refusal) first_refusal = entry_failure(e, std::move(refused));
      continue;
    }
    usable_.push_back(e);
  }
  if (within == 0) {
    return damaged(name_, count == 1
                              ? std::string("the directory's one entry lies outside the file")
                              : "no entry of the " + std::to_string(count) +
                                    " in the directory lies within the file");
  }
  if (usable_.empty()) return first_refusal;
  return {};
}

// The entry as a picture of the size its header gave.
error ico_reader::decode_entry(const entry_info& e, rgba_picture& picture) const {
  error failed = e.png ? decode_image(e.bytes, picture) : decode_icon_dib(e.bytes, picture);
  if (failed) return entry_failure(e, std::move(failed));
  if (picture.width != e.width || picture.height != e.height) {
    return entry_failure(
        e, make_error(error_code::damaged_image,
                      "decoded as " + std::to_string(picture.width) + "x" +
                          std::to_string(picture.height) + " pixels, its header gives " +
                          std::to_string(e.width) + "x" + std::to_string(e.height)));
  }
  return {};
}

error ico_reader::read() {
  if (error e = read_directory()) return e;

  // For each size asked for, the square entry of that size of greatest
  // depth, the first of equals; for the rest, the largest entry by area,
  // then depth, the first of equals.
  const std::span<const uint32_t> sizes = out_.sizes();
  std::vector<const entry_info*> drawn(sizes.size(), nullptr);
  const entry_info* largest = nullptr;
  for (const entry_info& e : usable_) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (e.width == sizes[i] && e.height == sizes[i] && (!drawn[i] || e.bits > drawn[i]->bits)) {
        drawn[i] = &e;
      }
    }
    if (!largest || e.area() > largest->area() ||
        (e.area() == largest->area() && e.bits > largest->bits)) {
      largest = &e;
    }
  }
  bool rows_needed = sizes.empty();
  bool largest_drawn = false;
  for (const entry_info* d : drawn) {
    rows_needed = rows_needed || !d;
    largest_drawn = largest_drawn || d == largest;
  }

  // The largest entry decoded once when it is also put as a square, or when
  // it is a DIB (decoded to a picture either way).
  rgba_picture big;
  const bool big_in_memory = rows_needed && (largest_drawn || !largest->png);
  if (big_in_memory) {
    if (error e = decode_entry(*largest, big)) return e;
  }
  // Counted in the budget of the entries decoded while it is held.
  const held_elsewhere big_held(big.pixels.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (!drawn[i]) continue;
    rgba_picture square;
    if (big_in_memory && drawn[i] == largest) {
      square = big;
    } else if (error e = decode_entry(*drawn[i], square)) {
      return e;
    }
    out_.put_square(i, std::move(square));
  }
  if (!rows_needed) return {};
  if (big_in_memory) return deliver_picture(big, out_);
  // A PNG's rows straight from its decoder, as any PNG file's are.
  if (error e = decode_image(largest->bytes, out_)) return entry_failure(*largest, std::move(e));
  return {};
}

}  // namespace

error decode_ico(std::span<const uint8_t> bytes, icon_sink& out) {
  return ico_reader(bytes, out).read();
}

}  // namespace iconmill
