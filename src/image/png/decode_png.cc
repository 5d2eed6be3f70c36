// PNG decoder of our own: chunks, zlib through libdeflate, unfiltering and
// conversion to RGBA8. Every colour type and bit depth, tRNS transparency
// (palette alpha and key colours, compared at the file's bit depth), Adam7.
// No gamma or colour management: samples are taken as stored. 16-bit samples
// are rounded to 8 bits, sub-8-bit greys scaled to the full 0..255 range.
// The stages are in png/: chunks.h, inflate_in_place.h, filters.h and
// to_rgba8.h; this file puts them together.
//
// Memory: one buffer, a little larger than the inflated image data (the
// filter bytes and packed samples of every row). The file is read into its
// end; every chunk is walked and its CRC checked, up to IEND; the IDAT
// contents are moved together into one stream; the stream is inflated into
// the front of the same buffer, the output never catching up with the input
// still to be read (see inflate_headroom in png/inflate_in_place.cc); the
// rows are unfiltered where they lie and handed on one by one. A
// non-interlaced picture is never held whole as RGBA. An Adam7 picture is:
// its passes are gathered into it before its rows are handed on.

#include "image/png/decode_png.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "image/picture.h"
#include "image/png/chunks.h"
#include "image/png/filters.h"
#include "image/png/inflate_in_place.h"
#include "image/png/to_rgba8.h"
#include "image/sys/file_io.h"

namespace iconmill {

namespace png {

namespace {

// Unfilters the rows of one pass where they lie in `data` (each a filter
// byte and row_bytes bytes), converts each to RGBA8 and hands it to
// `deliver(y, rgba)`. `zeros` is a row of row_bytes zero bytes, `rgba` a
// scratch row of the pass's width in RGBA.
template <class Deliver>
error decode_pass(const header& h, const colours& c, const pass& p, uint8_t* data,
                  const uint8_t* zeros, uint8_t* rgba, Deliver&& deliver) {
  const size_t row_bytes = size_t(h.row_bytes(p.width));
  const unsigned step = h.filter_step();
  const unfilter_fn unfilter = unfilter_row_for(step);
  // 8-bit RGBA rows are their own conversion.
  const bool as_stored = h.colour == rgb_alpha && h.depth == 8;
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
        y + 1 < p.height ? unfilter_two_rows_for(step, data[0], next[-1]) : nullptr;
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

// Hands on the rows of an Adam7 picture, gathered whole from its passes.
// `zeros` and `rgba` are as for decode_pass, wide enough for the picture.
error deliver_adam7(const header& h, const colours& c, uint8_t* data, const uint8_t* zeros,
                    uint8_t* rgba, row_sink& out) {
  rgba_picture picture;
  if (error e = allocate_picture(h.width, h.height, picture)) return e;
  pass passes[7];
  passes_of(h, passes);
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

// Unfilters the inflated image data at `data` and hands its rows on.
error deliver_rows(const header& h, const colours& c, uint8_t* data, row_sink& out) {
  const size_t row_bytes = size_t(h.row_bytes(h.width));
  const size_t scratch_size = row_bytes + size_t{h.width} * 4;
  // Not zeroed: each part is written before it is read.
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[scratch_size]);
  uint8_t* const zeros = scratch.get();
  uint8_t* const rgba = zeros + row_bytes;
  std::memset(zeros, 0, row_bytes);

  if (error e = out.begin(h.width, h.height)) return e;
  if (h.interlaced) return deliver_adam7(h, c, data, zeros, rgba, out);
  return decode_pass(h, c, pass{0, 0, 1, 1, h.width, h.height}, data, zeros, rgba,
                     [&](uint32_t, const uint8_t* row) { out.row(row); });
}

// Decodes the file held at the end of `buffer`; `overrun` as for
// inflate_image_data().
error decode_in_buffer(const work_buffer& buffer, row_sink& out, bool& overrun) {
  file_summary f;
  if (error e = walk_chunks(buffer.file(), f)) return e;
  if (error e = inflate_image_data(buffer, f.idat, f.inflated_size, overrun)) return e;
  return deliver_rows(f.h, f.c, buffer.data(), out);
}

// Decodes a file that load() puts into a work buffer (see decode_in_place).
template <class Load>
error decode_loaded(std::span<const uint8_t> start, uint64_t file_size, Load load, row_sink& out) {
  return decode_in_place(start, file_size, load, [&](const work_buffer& buffer, bool& overrun) {
    return decode_in_buffer(buffer, out, overrun);
  });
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
  // bytes (decode_png.h).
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
