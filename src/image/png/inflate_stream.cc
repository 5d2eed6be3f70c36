#include "image/png/inflate_stream.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <new>
#include <string>

namespace iconmill::png {

struct stream_inflater::state {
  chunk_reader reader;
  uint64_t chunks_left;
  uint64_t stream_size;
  uint64_t fed = 0;  // bytes of the stream handed to zlib
  z_stream z{};
  bool open = false;
  bool ended = false;  // the deflate data's last block has been read

  state(std::span<const uint8_t> file, const image_data& idat)
      : reader(file), chunks_left(idat.chunks), stream_size(idat.size) {
    reader.seek(idat.first);
  }
  ~state() {
    if (open) inflateEnd(&z);
  }

  // The next IDAT chunk's data as zlib's input; false after the last one.
  bool more_input() {
    while (chunks_left > 0) {
      chunk ch;
      bool at_end = false;
      (void)reader.next(ch, at_end, false);  // walked and checked already
      --chunks_left;
      if (ch.data.empty()) continue;
      z.next_in = ch.data.data();
      z.avail_in = uInt(ch.data.size());  // at most 2^31 - 1
      fed += ch.data.size();
      return true;
    }
    return false;
  }

  bool take_byte(uint8_t& out) {
    if (z.avail_in == 0 && !more_input()) return false;
    out = *z.next_in++;
    --z.avail_in;
    return true;
  }

  // Stream bytes not yet read.
  uint64_t unread() const { return stream_size - fed + z.avail_in; }
};

namespace {

error ends_early() { return damaged("PNG", "image data ends early"); }

}  // namespace

stream_inflater::stream_inflater(std::span<const uint8_t> file, const image_data& idat)
    : state_(std::make_unique<state>(file, idat)) {}

stream_inflater::~stream_inflater() = default;

error stream_inflater::start() {
  state& s = *state_;
  // CMF, FLG, at least one byte of deflate data, and the Adler-32.
  if (s.stream_size < 7) {
    return damaged("PNG", "image data ends early (a zlib stream of " +
                              std::to_string(s.stream_size) + " bytes)");
  }
  uint8_t cmf = 0, flg = 0;
  if (!s.take_byte(cmf) || !s.take_byte(flg)) return ends_early();
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256u + flg) % 31 != 0) {
    return damaged("PNG", "bad zlib header");
  }
  if (flg & 0x20) return damaged("PNG", "the zlib stream needs a preset dictionary");
  const int result = inflateInit2(&s.z, -15);  // raw deflate: the wrapper is read here
  if (result == Z_MEM_ERROR) throw std::bad_alloc();
  if (result != Z_OK)
    return make_error(error_code::out_of_memory, "PNG: cannot create an inflater");
  s.open = true;
  return {};
}

error stream_inflater::read(std::span<uint8_t> out) {
  state& s = *state_;
  uint8_t* at = out.data();
  uint64_t left = out.size();
  while (left > 0) {
    if (s.ended) return ends_early();
    if (s.z.avail_in == 0 && !s.more_input()) return ends_early();
    const uInt piece = uInt(std::min<uint64_t>(left, uint64_t{1} << 30));
    s.z.next_out = at;
    s.z.avail_out = piece;
    const int result = inflate(&s.z, Z_NO_FLUSH);
    const uInt made = piece - s.z.avail_out;
    at += made;
    left -= made;
    if (result == Z_STREAM_END) {
      s.ended = true;
    } else if (result == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      return damaged("PNG", "bad deflate data");
    }
  }
  return {};
}

error stream_inflater::finish() {
  state& s = *state_;
  // The deflate data must end here: one more byte of output is too much.
  while (!s.ended) {
    if (s.z.avail_in == 0 && !s.more_input()) return ends_early();
    uint8_t extra = 0;
    s.z.next_out = &extra;
    s.z.avail_out = 1;
    const int result = inflate(&s.z, Z_NO_FLUSH);
    if (s.z.avail_out == 0) return damaged("PNG", "more image data than the picture holds");
    if (result == Z_STREAM_END) {
      s.ended = true;
    } else if (result == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      return damaged("PNG", "bad deflate data");
    }
  }
  // The Adler-32, not compared (see inflate_into() in inflate_in_place.cc).
  for (int k = 0; k < 4; ++k) {
    uint8_t b = 0;
    if (!s.take_byte(b)) return ends_early();
  }
  if (const uint64_t after = s.unread(); after > 0) {
    return damaged("PNG",
                   std::to_string(after) + " bytes of image data after the end of the zlib stream");
  }
  return {};
}

}  // namespace iconmill::png
