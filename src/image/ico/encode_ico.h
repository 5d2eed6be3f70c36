#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "image/ico/icon_layout.h"
#include "image/picture.h"

namespace iconmill {

// A complete ICO file of the pictures already scaled to `layout`'s sizes, one
// entry per square, in order: squares of layout.png_from and larger are
// stored as PNG, smaller ones as 32-bit DIBs with an AND mask. Sides must be
// in 1..256.
std::vector<uint8_t> encode_ico(std::span<const rgba_picture> squares, const icon_layout& layout);

}  // namespace iconmill
