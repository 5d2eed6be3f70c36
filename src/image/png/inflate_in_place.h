#pragma once
// A PNG's image data inflated in the buffer that holds the file, output and
// input sharing its space; and decoding once more, with the two apart, for
// the rare stream whose output overtakes the input it has yet to read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "image/error.h"
#include "image/limits.h"
#include "image/png/chunks.h"
#include "image/sys/pixel_memory.h"

namespace iconmill::png {

// Where the inflater's output and its input stand in the work buffer.
enum class layout {
  shared,  // the stream overlaps the output's space (ahead by the headroom)
  apart,   // the stream after the output's space: for streams that gain more
};

// The image data that the IHDR in a file's first bytes `start` announces
// (0 when `start` holds no sound IHDR: walk_chunks() then words the fault),
// with that header in `h`; refused when more than a file of `file_size`
// bytes can inflate to.
error announced_image_data(std::span<const uint8_t> start, uint64_t file_size, header& h,
                           uint64_t& inflated);

// The buffer that a file is decoded in, with the file at its end.
class work_buffer {
 public:
  // Sized from the file's first bytes (the signature and, if it is there,
  // IHDR) and the file's size; a header asking for more image data than such
  // a file can inflate to is refused first, and so is a buffer that, with
  // `also_held` bytes more, exceeds the memory budget. std::bad_alloc
  // passes (error.h).
  error allocate(std::span<const uint8_t> start, uint64_t file_size, layout how,
                 uint64_t also_held);
  uint8_t* data() const { return memory_->data(); }
  size_t size() const { return memory_->size(); }
  std::span<uint8_t> file() const { return {data() + size() - file_size_, file_size_}; }

 private:
  std::unique_ptr<scratch_buffer> memory_;
  // The buffer, counted while it lives in what a sink allocates (an icon's
  // entry decoded to a picture).
  std::unique_ptr<held_elsewhere> held_;
  size_t file_size_ = 0;
};

// Gathers the contents of the IDAT chunks of the file at the end of
// `buffer`, walked by walk_chunks(), into one stream and inflates it into
// exactly `inflated_size` bytes at the front of the buffer. `overrun` is set
// when inflating failed on a stream that its own output may have overwritten
// before reading it: decode_in_place() then decodes the file again.
error inflate_image_data(const work_buffer& buffer, const image_data& idat, uint64_t inflated_size,
                         bool& overrun);

// Decodes a file of `file_size` bytes, `start` its first ones (at most 33),
// with decode(buffer, overrun) on a work_buffer whose end
// load(buffer.file()) fills. When decode reports an overrun (it has then
// delivered no row), the file is loaded and decoded again in a buffer of
// layout::apart: `load` may be called a second time, for the same bytes.
// `also_held`: what decoding holds beside the buffer, for the budget.
template <class Load, class Decode>
error decode_in_place(std::span<const uint8_t> start, uint64_t file_size, uint64_t also_held,
                      Load load, Decode decode) {
  bool overrun = false;
  {
    work_buffer buffer;
    if (error e = buffer.allocate(start, file_size, layout::shared, also_held)) return e;
    if (error e = load(buffer.file())) return e;
    error e = decode(buffer, overrun);
    if (!overrun) return e;
  }
  work_buffer buffer;
  if (error e = buffer.allocate(start, file_size, layout::apart, also_held)) return e;
  if (error e = load(buffer.file())) return e;
  return decode(buffer, overrun);
}

}  // namespace iconmill::png
