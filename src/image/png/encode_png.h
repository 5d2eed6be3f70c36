#pragma once

#include <cstdint>
#include <vector>

#include "image/picture.h"

namespace iconmill {

// A complete PNG file (signature included) of colour type 6, 8 bits, no
// interlace, whatever the picture holds. Deterministic for a given picture.
std::vector<uint8_t> encode_png(const rgba_picture& picture);

}  // namespace iconmill
