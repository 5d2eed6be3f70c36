#pragma once
// Inflating a PNG's image data in the buffer that holds the file: the
// buffer's layouts and the room the inflater's output needs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "image/error.h"
#include "image/sys/pixel_memory.h"

namespace iconmill::png {

// How far ahead of the inflater's output its input must start, beyond the
// difference in their sizes, when both share one buffer. The output gains
// on the input only where the rest of the stream is larger than what it
// inflates to: stored blocks (5 bytes in 65535) and badly coded Huffman
// blocks. Most encoders stay far below N / 64, but fixed-Huffman coding of
// noisy data gains about N / 20. A stream that gains more than this
// overwrites its own unread input, so that inflating it fails (bad data, a
// wrong Adler-32); such a file is decoded again with the stream placed after
// the output's space. The fixed part covers the words that the inflater
// writes and reads ahead of its position.
uint64_t inflate_headroom(uint64_t inflated);

// Inflates the zlib stream into exactly `size` bytes at `out`. The stream
// may lie in the same buffer after `out` (see inflate_headroom). The zlib
// wrapper is read here rather than by libdeflate so that each fault gets its
// own words.
error inflate_into(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t size);

// Where the inflater's output and its input stand in the work buffer.
enum class layout {
  shared,  // the stream overlaps the output's space (ahead by the headroom)
  apart,   // the stream after the output's space: for streams that gain more
};

// The buffer that a file is decoded in, with the file at its end.
class work_buffer {
 public:
  // Sized from the file's first bytes (the signature and, if it is there,
  // IHDR) and the file's size.
  error allocate(std::span<const uint8_t> start, uint64_t file_size, layout how);
  uint8_t* data() const { return memory_->data(); }
  size_t size() const { return memory_->size(); }
  std::span<uint8_t> file() const { return {data() + size() - file_size_, file_size_}; }

 private:
  std::unique_ptr<scratch_buffer> memory_;
  size_t file_size_ = 0;
};

}  // namespace iconmill::png
