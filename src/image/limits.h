#pragma once
// Limits on what the tool accepts, chosen so that one conversion's peak
// memory stays well under 2 GiB: the input file (at most 256 MiB) plus the
// decoded picture (at most 64 Mpx * 4 bytes = 256 MiB, or twice that while a
// 16-bit PNG is narrowed to 8 bits) plus the decoders' own working memory.

#include <cstddef>
#include <cstdint>

#include "image/error.h"

namespace iconmill {

inline constexpr uint64_t max_input_bytes = uint64_t{256} << 20;
inline constexpr uint32_t max_side = 32768;
inline constexpr uint64_t max_pixels = uint64_t{64} << 20;  // 64 Mpx, e.g. 8192 x 8192
// An SVG document's text, as stored or as inflated from SVGZ. librsvg holds
// the whole document tree while drawing it; see the README for what the
// largest ones cost.
inline constexpr size_t max_svg_bytes = size_t{32} << 20;

// ok, empty_picture or picture_too_large (with the dimensions in the detail).
error check_dimensions(uint64_t width, uint64_t height);

// What one conversion may hold at once while it reads a picture: the
// decoder's own buffers (a whole picture, planes, coefficients, rows), on top
// of the input file where that is held too.
inline constexpr uint64_t memory_budget = uint64_t{1} << 30;

// ok, or picture_too_large where reading a picture of width x height would
// hold `bytes` (its decoder's reckoning, made before it allocates) beyond
// memory_budget.
error check_held(uint64_t width, uint64_t height, uint64_t bytes);

// file_too_large for an input of `bytes`, over max_input_bytes.
error input_too_large(uint64_t bytes);

}  // namespace iconmill
