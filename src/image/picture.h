#pragma once
// The working picture: 8-bit RGBA, not premultiplied, rows top-down and
// tightly packed (stride = width * 4).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/error.h"

namespace iconmill {

struct rgba_picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
};

// Checks width and height against the limits in limits.h, then sizes
// `out.pixels` to width * height * 4 zero bytes. Every decoder allocates its
// picture through here, so nothing is allocated for refused dimensions.
error allocate_picture(uint32_t width, uint32_t height, rgba_picture& out);

}  // namespace iconmill
