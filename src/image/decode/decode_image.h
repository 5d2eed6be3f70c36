#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "image/error.h"
#include "image/picture.h"
#include "image/row_sink.h"

namespace iconmill {

// Decodes a whole image file held in memory. The format is found from the
// first bytes (see formats.h), never from
// a name. A
// raster picture comes as 8-bit RGBA rows; opaque sources come out with
// alpha 255; no colour management, no rotation. An SVG document is drawn at
// each of out.sizes() instead (see icon_sink).
error decode_image(std::span<const uint8_t> bytes, icon_sink& out);

// The same, collected into a picture; on failure `out` is left empty.
error decode_image(std::span<const uint8_t> bytes, rgba_picture& out);

// The same for the input file at `path` (see input_file), read by the
// decoder as it needs it.
error decode_file(const std::string& path, icon_sink& out);

}  // namespace iconmill
