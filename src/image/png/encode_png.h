#pragma once

#include <cstdint>
#include <vector>

#include "image/picture.h"

namespace iconmill {

// Appends to `out` a complete PNG file (signature included) of colour type
// 6, 8 bits, no interlace, whatever the picture holds. Deterministic for a
// given picture.
void encode_png(const rgba_picture& picture, std::vector<uint8_t>& out);

// The same file on its own.
inline std::vector<uint8_t> encode_png(const rgba_picture& picture) {
  std::vector<uint8_t> file;
  encode_png(picture, file);
  return file;
}

}  // namespace iconmill
