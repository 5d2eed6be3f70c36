#pragma once
// A PNG's zlib stream inflated as it is read, from one IDAT chunk after
// another, into the rows asked of it: for pictures whose image data is too
// large to hold whole (see decode_png.cc). The stream is checked as
// inflate_in_place.cc checks it, in the same words: its zlib header, its
// deflate data, its four bytes of Adler-32 there (not compared), nothing
// after it.

#include <cstdint>
#include <memory>
#include <span>

#include "image/error.h"
#include "image/png/chunks.h"

namespace iconmill::png {

class stream_inflater {
 public:
  // `file` holds the chunks that walk_chunks() found intact; `idat` is where
  // their image data lies.
  stream_inflater(std::span<const uint8_t> file, const image_data& idat);
  ~stream_inflater();
  stream_inflater(const stream_inflater&) = delete;
  stream_inflater& operator=(const stream_inflater&) = delete;

  // Reads the zlib header. May throw std::bad_alloc (zlib's state).
  error start();
  // Fills `out` with the next inflated bytes; damaged where the stream ends
  // first.
  error read(std::span<uint8_t> out);
  // After the last read: the stream must end there, its Adler-32 follow
  // and no data after it.
  error finish();

  // What inflating holds besides the file: zlib's state and its window.
  static constexpr uint64_t held_bytes = 64 << 10;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace iconmill::png
