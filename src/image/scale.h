#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "image/picture.h"

namespace iconmill {

// Renders `source` into squares of each of `sizes` as if the artwork had been
// drawn natively at that size: an exact area average (every target pixel is
// the mean of the source area it covers, partial pixels weighted by their
// coverage) of premultiplied sRGB values, un-premultiplied at the end
// (colour 0 where alpha rounds to 0). A source that is not square is fitted
// whole and centred, with transparent padding. Enlarging follows the same
// rule, so pixel art grows as crisp blocks, blended only where a block edge
// falls inside a target pixel. Every size is computed from the full source,
// which is read once for all of them.
// `source` must be non-empty; every size must be at least 1.
std::vector<rgba_picture> scale_to_squares(const rgba_picture& source,
                                           std::span<const uint32_t> sizes);

}  // namespace iconmill
