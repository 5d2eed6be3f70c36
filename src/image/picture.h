#pragma once
// The working picture: 8-bit RGBA, not premultiplied, rows top-down and
// tightly packed (stride = width * 4).

#include <cstddef>
#include <cstdint>
#include "image/error.h"
#include "image/pixel_memory.h"

namespace iconmill {

struct rgba_picture {
  uint32_t width = 0;
  uint32_t height = 0;
  pixel_buffer pixels;  // width * height * 4 bytes
};

// Checks width and height against the limits in limits.h, then sizes
// `out.pixels` to width * height * 4 zero bytes. Every decoder allocates its
// picture through here, so nothing is allocated for refused dimensions.
error allocate_picture(uint32_t width, uint32_t height, rgba_picture& out);

}  // namespace iconmill
