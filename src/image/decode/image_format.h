#pragma once
// Which raster format a file is, from its first bytes alone. SVG, being
// text, is told apart by svg_sniff.h instead.

#include <cstdint>
#include <span>

namespace iconmill {

enum class image_format { unknown, png, jpeg, gif, webp, ico, bmp, tiff, avif, heif };

// How many first bytes identify_format() looks at, at most: an ISO-BMFF
// file's brands may stand anywhere in its ftyp box.
inline constexpr size_t format_sniff_bytes = 4096;

image_format identify_format(std::span<const uint8_t> start);

}  // namespace iconmill
