#pragma once
// BMP files: a BITMAPFILEHEADER and a DIB (dib.h), read by our own code.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"

namespace iconmill {

error decode_bmp(std::span<const uint8_t> bytes, row_sink& out);

}  // namespace iconmill
