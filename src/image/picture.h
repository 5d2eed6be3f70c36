#pragma once
// The working picture: 8-bit RGBA, not premultiplied, rows top-down and
// tightly packed (stride = width * 4).

#include <cstddef>
#include <cstdint>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/pixel_memory.h"

namespace iconmill {

struct rgba_picture {
  uint32_t width = 0;
  uint32_t height = 0;
  pixel_buffer pixels;  // width * height * 4 bytes
};

// Checks width and height against the limits in limits.h, then sizes
// `out.pixels` to width * height * 4 zero bytes. Every decoder allocates its
// pictures through here, so nothing is allocated for refused dimensions.
error allocate_picture(uint32_t width, uint32_t height, rgba_picture& out);

// Hands a whole picture to a sink, row by row.
error deliver_picture(const rgba_picture& picture, row_sink& out);

// Collects the rows it is given into a picture. It asks for no sizes, so
// only raster inputs fill it.
class picture_sink final : public icon_sink {
 public:
  explicit picture_sink(rgba_picture& out) : out_(out) {}
  error begin(uint32_t width, uint32_t height) override;
  void row(const uint8_t* rgba) override;
  std::span<const uint32_t> sizes() const override { return {}; }
  void put_square(size_t, rgba_picture&&) override {}

 private:
  rgba_picture& out_;
  uint32_t next_row_ = 0;
};

}  // namespace iconmill
