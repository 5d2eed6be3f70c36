#pragma once
// Truevision TGA files, read by our own code. TGA has no signature: a file
// is taken for one when its 18-byte header holds together (tga_header_holds).

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"

namespace iconmill {

// Whether `start` begins with a TGA header whose fields agree with each
// other: an image type of 1, 2, 3, 9, 10 or 11, a colour map where the type
// needs one (and none declared where there is none), a pixel depth of that
// type, and the descriptor's reserved bits clear.
bool tga_header_holds(std::span<const uint8_t> start);

// The picture as 8-bit RGBA rows.
error decode_tga(std::span<const uint8_t> bytes, row_sink& out);

}  // namespace iconmill
