#pragma once
// What a reader of a format with hand-drawn sizes (ICO, ICNS) gives its
// icon_sink, kept for the tests to look at, and the small pictures those
// tests put in their fixtures.

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "image/picture.h"
#include "image/row_sink.h"

namespace iconmill::test {

// The squares put, by index, and the rows.
class recording_sink final : public icon_sink {
 public:
  explicit recording_sink(std::vector<uint32_t> sizes)
      : squares(sizes.size()), sizes_(std::move(sizes)) {}
  error begin(uint32_t width, uint32_t height) override {
    ++begun;
    next_row_ = 0;
    return allocate_picture(width, height, rows);
  }
  void row(const uint8_t* rgba) override {
    ASSERT_LT(next_row_, rows.height);
    std::memcpy(rows.pixels.data() + size_t{next_row_++} * rows.width * 4, rgba,
                size_t{rows.width} * 4);
  }
  std::span<const uint32_t> sizes() const override { return sizes_; }
  void put_square(size_t index, rgba_picture&& square) override {
    ASSERT_LT(index, squares.size());
    EXPECT_EQ(squares[index].width, 0u) << "size " << sizes_[index] << " put twice";
    squares[index] = std::move(square);
  }
  bool all_rows() const { return next_row_ == rows.height; }

  int begun = 0;
  rgba_picture rows;
  std::vector<rgba_picture> squares;

 private:
  std::vector<uint32_t> sizes_;
  uint32_t next_row_ = 0;
};

inline rgba_picture solid(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b,
                          uint8_t a = 255) {
  rgba_picture p{width, height, pixel_buffer(size_t{width} * height * 4)};
  for (size_t i = 0; i < p.pixels.size(); i += 4) {
    p.pixels[i] = r;
    p.pixels[i + 1] = g;
    p.pixels[i + 2] = b;
    p.pixels[i + 3] = a;
  }
  return p;
}

// One-pixel squares of black and of orange under `alpha`: nothing a scaled
// picture would give.
inline rgba_picture checkerboard(uint32_t side, uint8_t alpha) {
  rgba_picture p = solid(side, side, 0, 0, 0);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      if ((x + y) % 2) {
        uint8_t* px = &p.pixels[(size_t{y} * side + x) * 4];
        px[0] = 0xff, px[1] = 0xd0, px[2] = 0x20, px[3] = alpha;
      }
    }
  }
  return p;
}

}  // namespace iconmill::test
