#pragma once
// Premultiplied colours divided by their alpha, one rounding for every
// decoder whose library hands them premultiplied (cairo for SVG, libheif,
// AVIF and HEIF planes, libtiff): the nearest integer to c * 255 / a, halves
// up. It is also how cairo rounds when it writes a PNG, so an SVG entry
// equals what rsvg-convert draws.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace iconmill {

// Colour `c` premultiplied by alpha `a`, both in units of the same largest
// value (255 for 8-bit samples, 65535 for 16-bit ones, and so on), as a
// straight 8-bit colour. 0 under alpha 0; a colour greater than its alpha,
// which only a damaged file holds, gives 255. `c` must be below 2^24.
constexpr uint8_t unpremultiply(uint32_t c, uint32_t a) {
  if (a == 0) return 0;
  return uint8_t(std::min<uint32_t>((c * 255 + a / 2) / a, 255));
}

// `count` pixels of 8-bit RGBA, premultiplied, made straight in place; the
// alpha is kept, and so is a colour under alpha 255 (the formula's own
// result there).
inline void unpremultiply_rgba(uint8_t* rgba, size_t count) {
  for (size_t i = 0; i < count; ++i, rgba += 4) {
    const uint32_t a = rgba[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) rgba[c] = unpremultiply(rgba[c], a);
  }
}

}  // namespace iconmill
