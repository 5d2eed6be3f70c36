#pragma once
// Device-independent bitmaps as icons and cursors store them: a DIB header
// (BITMAPINFOHEADER or a larger one) whose height counts the colour bitmap
// and the AND mask together, a palette for 1, 4 and 8 bits, the colour
// bitmap bottom-up, then the AND mask (1 bit a pixel, rows padded to 32 bits,
// bit set = transparent). Shared by both builds, with the BMP decoder.
//
// Errors carry no format name in their detail: the caller puts the
// container's ("ICO: entry 3: ...").

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/picture.h"

namespace iconmill {

// What an entry's own header says, read without decoding it.
struct icon_dib_header {
  uint32_t width = 0;
  uint32_t height = 0;  // the picture's, half the header's
  uint32_t bits = 0;    // bits per pixel: 1, 4, 8, 24 or 32
};

error read_icon_dib_header(std::span<const uint8_t> entry, icon_dib_header& out);

// Decodes the entry to RGBA8. Transparency: for 32 bits the alpha channel
// where any pixel has non-zero alpha, else the AND mask (as Windows does);
// for the other depths the AND mask alone. A set mask bit is transparent
// whatever the colour under it (an "inverting" pixel on screen). Checks the
// dimensions against the limits and the entry's length against what the
// header declares before allocating.
error decode_icon_dib(std::span<const uint8_t> entry, rgba_picture& out);

}  // namespace iconmill
