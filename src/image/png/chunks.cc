/*
 * Walks a PNG's chunks once, checking each against the PNG rules and against the chunks before it,
 * and gathers what decoding needs into a file_summary: the header, palette and transparency, where
 * the image data starts, how many IDAT chunks and bytes it has, and how large it inflates to.
 * chunk_reader::next() reads one chunk at a time and reports at_end when fewer bytes are left than
 * a chunk needs. walk_chunks() drives it, turning at_end into a cut-short error. take_chunk()
 * keeps the order of chunks (IHDR first, PLTE before tRNS and the image data, IDAT chunks
 * consecutive) through walk_state. The header's filtered size bounds the compressed data before
 * any of it is inflated.
 */
#include "image/png/chunks.h"

#include <libdeflate.h>

#include <string>

#include "image/limits.h"
#include "image/png/signature.h"

namespace iconmill::png {

namespace {

// The compressed image data may be at most this much larger than the data it
// inflates to: twice the inflated size plus 1 MiB. Encoders that write stored
// blocks or flush after every row stay far below it; anything beyond it is
// refused before being gathered or inflated.
constexpr uint64_t idat_slack_bytes = uint64_t{1} << 20;

// Chunk lengths are at most 2^31 - 1.
constexpr uint32_t max_chunk_length = 0x7FFFFFFF;

// Chunk type bytes must be ASCII letters; anything else means the reader has lost its place in the
// file.
bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Unsigned multiply-add with overflow detection: false when a * b + c does
// not fit.
bool mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t& result) {
  uint64_t product = 0;
  // Used for whole passes: rows times (filter byte plus row bytes), added to the running size.
  return !__builtin_mul_overflow(a, b, &product) && !__builtin_add_overflow(product, c, &result);
}

// Each Adam7 pass as x start, y start, x step, y step: the second begins at column 4 and takes
// every eighth pixel of every eighth row.
constexpr uint32_t adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

}  // namespace

std::string type_name(uint32_t type) {
  // The first letter comes from the top byte, as read_be32 packed it.
  return {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
}

error chunk_reader::next(chunk& out, bool& at_end, bool check_crc) {
  at_end = false;
  const size_t left = file_.size() - pos_;
  // Fewer than 8 bytes leave no length and type to read: not an error here, walk_chunks() decides
  // whether the file is cut short.
  if (left < 8) {
    at_end = true;
    return {};
  }
  const uint8_t* p = file_.data() + pos_;
  const uint32_t length = read_be32(p);
  // The type is checked before the length, so bytes that are no chunk at all are reported as such
  // rather than as an odd length.
  if (!is_letter(p[4]) || !is_letter(p[5]) || !is_letter(p[6]) || !is_letter(p[7])) {
    return damaged("PNG", "invalid chunk type at byte " + std::to_string(pos_ + 4));
  }
  out.type = read_be32(p + 4);
  if (length > max_chunk_length) {
    return damaged("PNG", "chunk " + type_name(out.type) + " claims " + std::to_string(length) +
                              " bytes (over 2^31 - 1)");
  }
  // left is at least 8 here, so left - 8 cannot wrap; the data and its 4-byte CRC must fit.
  // out.type is already set, so the caller can name the chunk that was cut.
  if (left - 8 < uint64_t{length} + 4) {
    at_end = true;
    return {};
  }
  const uint32_t stored_crc = read_be32(p + 8 + length);
  // The CRC covers the type and the data but not the length.
  if (check_crc && verify_checksums &&
      libdeflate_crc32(0, p + 4, size_t{length} + 4) != stored_crc) {
    return damaged("PNG", "CRC mismatch in chunk " + type_name(out.type));
  }
  out.data = file_.subspan(pos_ + 8, length);
  // 12 bytes besides the data: length, type and CRC, four each.
  pos_ += size_t{length} + 12;
  return {};
}

error parse_ihdr(std::span<const uint8_t> data, header& h) {
  if (data.size() != 13)
    return damaged("PNG", "IHDR chunk of " + std::to_string(data.size()) + " bytes");
  h.width = read_be32(data.data());
  h.height = read_be32(data.data() + 4);
  // Dimensions are checked first, so a zero or oversized picture is refused whatever its depth or
  // colour type.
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
    // Returns before the depth check, which would otherwise report an unknown type as a bad depth.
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
  // 0 is no interlacing, 1 is Adam7.
  if (data[12] > 1) return damaged("PNG", "unknown interlace method " + std::to_string(data[12]));
  h.interlaced = data[12] == 1;
  return {};
}

int passes_of(const header& h, pass (&out)[7]) {
  if (!h.interlaced) {
    // One pass of step 1 covering every pixel.
    out[0] = {0, 0, 1, 1, h.width, h.height};
    return 1;
  }
  for (int i = 0; i < 7; ++i) {
    const auto [x0, y0, dx, dy] = adam7[i];
    // A pass's width counts the columns x0, x0 + dx, ... below the picture's width: width 10 in
    // the second pass (x0 4, dx 8) gives (10 - 4 + 7) / 8 = 1 column; a picture no wider than x0
    // gives an empty pass.
    out[i] = {x0,
              y0,
              dx,
              dy,
              h.width > x0 ? (h.width - x0 + dx - 1) / dx : 0,
              h.height > y0 ? (h.height - y0 + dy - 1) / dy : 0};
  }
  return 7;
}

bool filtered_size(const header& h, uint64_t& size) {
  pass passes[7];
  const int n = passes_of(h, passes);
  size = 0;
  for (int i = 0; i < n; ++i) {
    // An empty pass has no rows and no filter bytes: a 1x1 interlaced picture has only the first
    // pass.
    if (passes[i].width == 0 || passes[i].height == 0) continue;
    if (!mul_add(passes[i].height, 1 + h.row_bytes(passes[i].width), size, size)) return false;
  }
  // Where size_t is 32 bits the sum must also fit a size_t.
  if constexpr (sizeof(size_t) < sizeof(uint64_t)) return size <= SIZE_MAX;
  return true;
}

error parse_plte(const header& h, std::span<const uint8_t> data, colours& c) {
  if (h.colour == grey || h.colour == grey_alpha)
    return damaged("PNG", "PLTE chunk in a greyscale image");
  if (data.empty() || data.size() % 3 != 0 || data.size() > 256 * 3) {
    return damaged("PNG", "PLTE chunk of " + std::to_string(data.size()) +
                              " bytes (1 to 256 entries of 3 bytes)");
  }
  // A palette in an RGB image is checked but not kept.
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

error parse_trns(const header& h, std::span<const uint8_t> data, colours& c) {
  // The mask keeps the key within the sample's range: depth 4 gives 0xf.
  const uint32_t mask = h.depth == 16 ? 0xffff : (1u << h.depth) - 1;
  switch (h.colour) {
    case indexed:
      if (c.palette_entries == 0) return damaged("PNG", "tRNS chunk before PLTE");
      // Fewer entries than the palette are allowed; the rest keep the alpha of 255 that
      // parse_plte() gave them.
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
    // tRNS in an image with an alpha channel is ignored.
    default:
      return {};
  }
}

namespace {

// What the walk has seen besides what goes into the summary.
struct walk_state {
  // Set from IHDR, which take_chunk() requires before any IDAT.
  uint64_t idat_limit = 0;
  bool after_idat = false;  // a chunk other than IDAT followed the IDAT chunks
  bool seen_plte = false;
  bool seen_trns = false;
};

// The words for a file that ends `left` bytes after the last complete chunk
// (of type `last_type`; `first` when there is none), inside a chunk of type
// `cut_type` if its type is there.
error cut_short(size_t left, bool first, uint32_t last_type, uint32_t cut_type) {
  const std::string previous = first ? "the signature" : "chunk " + type_name(last_type);
  // The file ends on a chunk boundary with no IEND.
  if (left == 0) return damaged("PNG", "the file is cut short after " + previous);
  // Part of a chunk's length and type remain.
  if (left < 8) return damaged("PNG", "the file is cut short in the chunk after " + previous);
  return damaged("PNG", "the file is cut short inside chunk " + type_name(cut_type));
}

// Checks a complete chunk starting at `chunk_start` against the chunks before
// it (`first`: none) and takes what it says into `out`.
error take_chunk(const chunk& ch, size_t chunk_start, bool first, walk_state& w,
                 file_summary& out) {
  // Exactly one IHDR, and it must be the first chunk.
  if (first != (ch.type == chunk_type("IHDR"))) {
    return damaged("PNG", first ? "the first chunk is " + type_name(ch.type) + ", not IHDR"
                                : "a second IHDR chunk");
  }
  // Marks any chunk after the image data, so a later IDAT is refused.
  if (out.idat.chunks > 0 && ch.type != chunk_type("IDAT")) w.after_idat = true;

  switch (ch.type) {
    case chunk_type("IHDR"):
      if (error e = parse_ihdr(ch.data, out.h)) return e;
      if (!filtered_size(out.h, out.inflated_size)) {
        return make_error(error_code::picture_too_large, "PNG: image data too large");
      }
      // An image data size of 1,000,000 bytes allows 2,000,000 + 1,048,576 = 3,048,576 compressed
      // bytes.
      w.idat_limit = 2 * out.inflated_size + idat_slack_bytes;
      return {};
    case chunk_type("PLTE"):
      if (w.seen_plte) return damaged("PNG", "a second PLTE chunk");
      if (out.idat.chunks > 0) return damaged("PNG", "PLTE chunk after the image data");
      if (w.seen_trns) return damaged("PNG", "PLTE chunk after tRNS");
      w.seen_plte = true;
      return parse_plte(out.h, ch.data, out.c);
    case chunk_type("tRNS"):
      if (w.seen_trns) return damaged("PNG", "a second tRNS chunk");
      if (out.idat.chunks > 0) return damaged("PNG", "tRNS chunk after the image data");
      w.seen_trns = true;
      return parse_trns(out.h, ch.data, out.c);
    case chunk_type("IDAT"):
      if (w.after_idat) return damaged("PNG", "IDAT chunks are not consecutive");
      if (out.h.colour == indexed && !w.seen_plte) {
        return damaged("PNG", "no PLTE chunk in a palette image");
      }
      // The first IDAT's offset is its length field, so the image data can be read again from
      // there with a chunk reader.
      if (out.idat.chunks++ == 0) out.idat.first = chunk_start;
      out.idat.size += ch.data.size();
      // Checked as each chunk is added, so an excess is refused at the chunk that passes the
      // limit.
      if (out.idat.size > w.idat_limit) {
        return damaged("PNG", "over " + std::to_string(w.idat_limit) +
                                  " bytes of compressed image data for " +
                                  std::to_string(out.inflated_size) + " bytes of pixels");
      }
      return {};
    case chunk_type("IEND"):
      if (!ch.data.empty()) return damaged("PNG", "IEND chunk is not empty");
      return {};
    default:
      // The 0x20 bit of the first type byte is its lower case; a critical chunk that cannot be
      // understood stops decoding.
      if (!(ch.type & 0x20000000)) {  // first letter upper case: critical
        return make_error(error_code::unsupported_image,
                          "PNG: unknown critical chunk " + type_name(ch.type));
      }
      return {};  // ancillary: skipped
  }
}

}  // namespace

error walk_chunks(std::span<const uint8_t> file, file_summary& out) {
  if (!has_signature(file)) {
    return damaged("PNG", "no PNG signature");
  }
  chunk_reader reader(file);
  walk_state w;
  uint32_t last_type = 0;
  for (bool first = true;; first = false) {
    const size_t chunk_start = reader.position();
    chunk ch;
    bool at_end = false;
    if (error e = reader.next(ch, at_end)) return e;
    // cut_type matters only where at least 8 bytes remained, which is when next() had read the
    // type.
    if (at_end) return cut_short(file.size() - chunk_start, first, last_type, ch.type);
    last_type = ch.type;
    if (error e = take_chunk(ch, chunk_start, first, w, out)) return e;
    // Anything after IEND is not read.
    if (ch.type == chunk_type("IEND")) break;
  }
  // An IEND before any IDAT leaves nothing to decode.
  if (out.idat.chunks == 0) return damaged("PNG", "no image data (IDAT chunk)");
  return {};
}

}  // namespace iconmill::png
