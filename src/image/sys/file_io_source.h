#pragma once
// The bytes of one input, held in memory or read from its file as a decoder
// asks for them: for decoders that move about a file (a BMP's rows bottom-up,
// a TIFF's strips) and need not hold it whole. Reading a file a part at a
// time into a buffer that is used again costs a copy from the system's cache
// and no fresh pages; a file that shrinks meanwhile fails the read that
// finds it shorter, with a message saying so, and is never mapped, so that
// no fault can reach the process.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "image/error.h"
#include "image/sys/file_io.h"

namespace iconmill {

class input_source {
 public:
  explicit input_source(std::span<const uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
  // The file's bytes up to the size it had when it was opened; `file`
  // outlives the source.
  explicit input_source(input_file& file) : file_(&file), size_(file.size()) {}

  uint64_t size() const { return size_; }
  bool in_memory() const { return file_ == nullptr; }
  // The bytes, where they are in memory; empty for a file.
  std::span<const uint8_t> memory() const { return bytes_; }

  // Copies dst.size() bytes from `offset`; offset + dst.size() <= size().
  // Fails where the file has shrunk below them since it was opened.
  error read(uint64_t offset, std::span<uint8_t> dst) const;

  // `length` bytes from `offset` (offset + length <= size()): where they lie,
  // for bytes in memory, else read into `buffer`, which grows to `length`
  // and is kept for the next view. `out` is valid while `buffer` is not
  // touched again.
  error view(uint64_t offset, size_t length, std::vector<uint8_t>& buffer,
             const uint8_t*& out) const;

 private:
  std::span<const uint8_t> bytes_;
  input_file* file_ = nullptr;
  uint64_t size_;
};

}  // namespace iconmill
