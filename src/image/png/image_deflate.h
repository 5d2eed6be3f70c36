#pragma once
// Compression of PNG image data (filtered rows) into a zlib stream, with
// settings chosen for the content, by libdeflate on every build
// (image_deflate-libdeflate.cc), so that both write the same bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace iconmill {

class image_deflater {
 public:
  image_deflater();
  ~image_deflater();
  image_deflater(const image_deflater&) = delete;
  image_deflater& operator=(const image_deflater&) = delete;

  // The most that compress() can write for `size` bytes.
  size_t bound(size_t size);
  // Chooses the settings from a sample of the filtered rows, compressing it
  // into `scratch`, which holds bound(sample.size()) bytes.
  void choose(std::span<const uint8_t> sample, uint8_t* scratch);
  // Compresses `data` into `out`, which holds bound(data.size()) bytes;
  // returns the stream's size.
  size_t compress(std::span<const uint8_t> data, uint8_t* out, size_t capacity);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// The CRC-32 of PNG chunks (and of zlib's gzip format).
uint32_t crc32_of(const uint8_t* data, size_t size);

}  // namespace iconmill
