#pragma once

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/picture.h"

namespace iconmill {

// Decodes a whole image file held in memory to 8-bit RGBA. The format is
// found from the first bytes (PNG, JPEG, GIF, WebP), never from a name.
// Opaque sources come out with alpha 255. No colour management, no rotation.
error decode_image(std::span<const uint8_t> bytes, rgba_picture& out);

}  // namespace iconmill
