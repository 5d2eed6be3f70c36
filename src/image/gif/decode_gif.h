#pragma once
// GIF through giflib: the first frame, on its logical screen.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"

namespace iconmill {

error decode_gif(std::span<const uint8_t> bytes, row_sink& out);

}  // namespace iconmill
