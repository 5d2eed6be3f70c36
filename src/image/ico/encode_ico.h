#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "image/picture.h"

namespace iconmill {

// A complete ICO file holding `picture` scaled to each size of `square_sizes`, one
// entry per size, in that order. Entries of png_entry_min_size are stored as
// PNG, smaller ones as 32-bit BMP/DIB with an AND mask. Sizes must be in 1..256.
std::vector<uint8_t> encode_ico(const rgba_picture& picture,
                                std::span<const uint32_t> square_sizes);

// The same for pictures already scaled: one entry per square, in order.
std::vector<uint8_t> encode_ico(std::span<const rgba_picture> squares);

}  // namespace iconmill
