#pragma once
// Rows of every PNG colour type and bit depth converted to 8-bit RGBA.

#include <cstdint>

#include "image/png/chunks.h"

namespace iconmill::png {

// Converts one unfiltered row of `n` pixels to RGBA8 at `out`.
// Returns the first palette index out of range, or -1.
int convert_row(const header& h, const colours& c, const uint8_t* in, uint32_t n, uint8_t* out);

}  // namespace iconmill::png
