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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "image/decode/decoders.h"
#include "image/picture.h"
#include "image/png/chunks.h"
#include "image/png/filters.h"
#include "image/png/inflate_in_place.h"
#include "image/png/to_rgba8.h"
#include "image/sys/file_io.h"

namespace iconmill {

namespace png {

namespace {

constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The compressed image data may be at most this much larger than the data it
// inflates to: twice the inflated size plus 1 MiB. Encoders that write stored
// blocks or flush after every row stay far below it; anything beyond it is
// refused before being gathered or inflated.
constexpr uint64_t idat_slack_bytes = uint64_t{1} << 20;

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

}  // namespace png

error decode_png(std::span<const uint8_t> bytes, row_sink& out) {
  const auto load = [&](std::span<uint8_t> to) -> error {
    if (!bytes.empty()) std::memcpy(to.data(), bytes.data(), bytes.size());
    return {};
  };
  return png::decode_loaded(bytes.subspan(0, std::min<size_t>(bytes.size(), 33)), bytes.size(),
                            load, out);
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
  return png::decode_loaded({first, want}, file.size(), load, out);
}

}  // namespace iconmill
