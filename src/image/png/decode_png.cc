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
// rows are unfiltered where they lie, up to eight at a time (see
// unfilter_next_rows in png/filters.h), and handed on one by one. A
// non-interlaced picture is never held whole as RGBA. An Adam7 picture is:
// its passes are gathered into it before its rows are handed on.

#include "image/png/decode_png.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "image/limits.h"
#include "image/picture.h"
#include "image/png/chunks.h"
#include "image/png/filters.h"
#include "image/png/inflate_in_place.h"
#include "image/png/inflate_stream.h"
#include "image/png/to_rgba8.h"
#include "image/sys/file_io.h"

namespace iconmill {

namespace png {

namespace {

// Converts an unfiltered row of the pass `width` pixels wide to RGBA8 in
// `rgba` (8-bit RGBA rows are their own conversion) and hands it to
// `deliver(y, rgba)`.
template <class Deliver>
error hand_on(const header& h, const colours& c, uint32_t width, uint32_t y, const uint8_t* row,
              uint8_t* rgba, Deliver& deliver) {
  if (h.colour == rgb_alpha && h.depth == 8) {
    deliver(y, row);
    return {};
  }
  const int bad = convert_row(h, c, row, width, rgba);
  if (bad >= 0) return damaged("PNG", "palette index " + std::to_string(bad) + " out of range");
  deliver(y, rgba);
  return {};
}

error unknown_filter(uint8_t type, uint32_t y) {
  return damaged("PNG",
                 "unknown filter type " + std::to_string(type) + " in row " + std::to_string(y));
}

// Unfilters the rows of one pass where they lie in `data` (each a filter
// byte and row_bytes bytes), converts each to RGBA8 and hands it to
// `deliver(y, rgba)`. `zeros` is a row of row_bytes zero bytes, `rgba` a
// scratch row of the pass's width in RGBA.
template <class Deliver>
error decode_pass(const header& h, const colours& c, const pass& p, uint8_t* data,
                  const uint8_t* zeros, uint8_t* rgba, Deliver&& deliver) {
  const size_t row_bytes = size_t(h.row_bytes(p.width));
  const size_t stride = row_bytes + 1;
  const unsigned step = h.filter_step();
  const uint8_t* prev = zeros;
  for (uint32_t y = 0; y < p.height;) {
    const size_t done = unfilter_next_rows(data, p.height - y, prev, row_bytes, step);
    if (done == 0) return unknown_filter(data[0], y);
    for (size_t k = 0; k < done; ++k, ++y, data += stride) {
      if (error e = hand_on(h, c, p.width, y, data + 1, rgba, deliver)) return e;
    }
    prev = data - stride + 1;
  }
  return {};
}

// Hands on the rows of an Adam7 picture, gathered whole from its passes,
// each decoded by `decode(p, deliver)` (as decode_pass or stream_pass).
template <class DecodePass>
error deliver_adam7(const header& h, DecodePass&& decode, row_sink& out) {
  rgba_picture picture;
  if (error e = allocate_picture(h.width, h.height, picture)) return e;
  pass passes[7];
  passes_of(h, passes);
  for (int i = 0; i < 7; ++i) {
    const pass& p = passes[i];
    if (p.width == 0 || p.height == 0) continue;
    const size_t stride = size_t{h.width} * 4;
    error e = decode(p, [&](uint32_t y, const uint8_t* row) {
      uint8_t* target = picture.pixels.data() + (size_t{p.y0} + size_t{y} * p.dy) * stride;
      for (uint32_t x = 0; x < p.width; ++x) {
        std::memcpy(target + (size_t{p.x0} + size_t{x} * p.dx) * 4, row + size_t{x} * 4, 4);
      }
    });
    if (e) {
      e.detail += " of pass " + std::to_string(i + 1);
      return e;
    }
  }
  return deliver_picture(picture, out);
}

// What decoding holds beside the image data for a picture of header `h`:
// a row of zeros and one of RGBA (deliver_rows), and the whole picture for
// Adam7.
uint64_t rows_held(const header& h) {
  uint64_t held = h.row_bytes(h.width) + uint64_t{h.width} * 4;
  if (h.interlaced) held = add_held(held, uint64_t{h.width} * h.height * 4);
  return held;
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
  if (h.interlaced) {
    return deliver_adam7(
        h,
        [&](const pass& p, auto&& deliver) {
          error e = decode_pass(h, c, p, data, zeros, rgba, deliver);
          data += (h.row_bytes(p.width) + 1) * p.height;
          return e;
        },
        out);
  }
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

// Image data over this much is inflated as a stream, a row at a time (see
// stream_pass), rather than whole in the buffer that holds the file: every
// picture of up to 64 megapixels of 8-bit RGBA is decoded whole, the faster
// way, and the larger ones cost their file and a few rows.
constexpr uint64_t stream_above = uint64_t{256} << 20;

// Unfilters the rows of one pass as `z` inflates them, into two rows of
// `rows` (each a filter byte and the pass's row_bytes) by turns, and hands
// each on as decode_pass does.
template <class Deliver>
error stream_pass(const header& h, const colours& c, const pass& p, stream_inflater& z,
                  uint8_t* rows, const uint8_t* zeros, uint8_t* rgba, Deliver&& deliver) {
  const size_t row_bytes = size_t(h.row_bytes(p.width));
  const unfilter_fn unfilter = unfilter_row_for(h.filter_step());
  const uint8_t* prev = zeros;
  for (uint32_t y = 0; y < p.height; ++y) {
    uint8_t* const data = rows + (y % 2) * (row_bytes + 1);
    if (error e = z.read({data, row_bytes + 1})) return e;
    if (!unfilter(data[0], data + 1, prev, row_bytes)) return unknown_filter(data[0], y);
    if (error e = hand_on(h, c, p.width, y, data + 1, rgba, deliver)) return e;
    prev = data + 1;
  }
  return {};
}

// Decodes the whole file `file` with its image data inflated as a stream.
error decode_streamed(std::span<const uint8_t> file, row_sink& out) {
  file_summary f;
  if (error e = walk_chunks(file, f)) return e;
  const header& h = f.h;
  stream_inflater z(file, f.idat);
  if (error e = z.start()) return e;
  const size_t row_bytes = size_t(h.row_bytes(h.width));
  // Not zeroed but for the zero row: each part is written before it is read.
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[3 * row_bytes + 2 + size_t{h.width} * 4]);
  uint8_t* const zeros = scratch.get();
  uint8_t* const rgba = zeros + row_bytes;
  uint8_t* const rows = rgba + size_t{h.width} * 4;
  std::memset(zeros, 0, row_bytes);

  if (error e = out.begin(h.width, h.height)) return e;
  error e = h.interlaced ? deliver_adam7(
                               h,
                               [&](const pass& p, auto&& deliver) {
                                 return stream_pass(h, f.c, p, z, rows, zeros, rgba, deliver);
                               },
                               out)
                         : stream_pass(h, f.c, pass{0, 0, 1, 1, h.width, h.height}, z, rows, zeros,
                                       rgba, [&](uint32_t, const uint8_t* row) { out.row(row); });
  if (e) return e;
  return z.finish();
}

// Decodes a file that load() puts into a work buffer (see decode_in_place),
// or, for image data over stream_above, into a buffer of its own size and
// then as a stream. `whole` is the file when it is in memory already, and
// is then decoded where it lies; empty when it is being read.
template <class Load>
error decode_loaded(std::span<const uint8_t> start, uint64_t file_size,
                    std::span<const uint8_t> whole, Load load, row_sink& out) {
  header h;
  uint64_t inflated = 0;
  if (error e = announced_image_data(start, file_size, h, inflated)) return e;
  bool streamed = inflated > stream_above;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Files of odd size too, so that both ways meet the fuzzer's small files.
  streamed = streamed || file_size % 2 == 1;
#endif
  if (!streamed || h.width == 0) {
    return decode_in_place(start, file_size, h.width ? rows_held(h) : 0, load,
                           [&](const work_buffer& buffer, bool& overrun) {
                             return decode_in_buffer(buffer, out, overrun);
                           });
  }
  uint64_t held =
      add_held(rows_held(h), 2 * h.row_bytes(h.width) + 2 + stream_inflater::held_bytes);
  if (whole.empty()) held = add_held(held, file_size);
  if (error e = check_held(h.width, h.height, held)) {
    e.detail = "PNG: " + e.detail;
    return e;
  }
  if (!whole.empty()) return decode_streamed(whole, out);
  scratch_buffer file{size_t(file_size)};
  const held_elsewhere file_held(file_size);
  if (error e = load(std::span<uint8_t>(file.data(), file.size()))) return e;
  return decode_streamed({file.data(), file.size()}, out);
}

}  // namespace

}  // namespace png

error decode_png(std::span<const uint8_t> bytes, row_sink& out) {
  const auto load = [&](std::span<uint8_t> to) -> error {
    if (!bytes.empty()) std::memcpy(to.data(), bytes.data(), bytes.size());
    return {};
  };
  return png::decode_loaded(bytes.subspan(0, std::min<size_t>(bytes.size(), 33)), bytes.size(),
                            bytes, load, out);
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
  return png::decode_loaded({first, want}, file.size(), {}, load, out);
}

}  // namespace iconmill

namespace iconmill::png {

error decode_png_streamed(std::span<const uint8_t> bytes, row_sink& out) {
  return decode_streamed(bytes, out);
}

}  // namespace iconmill::png
