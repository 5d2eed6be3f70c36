#pragma once
// WebP through libwebp: of an animation, the first frame.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"

namespace iconmill {

error decode_webp(std::span<const uint8_t> bytes, row_sink& out);

}  // namespace iconmill
