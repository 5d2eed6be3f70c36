#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "image/error.h"
#include "image/picture.h"
#include "image/row_sink.h"

namespace iconmill {

// Decodes a whole image file held in memory to 8-bit RGBA rows. The format
// is found from the first bytes (PNG, JPEG, GIF, WebP), never from a name.
// Opaque sources come out with alpha 255. No colour management, no rotation.
error decode_image(std::span<const uint8_t> bytes, row_sink& out);

// The same, collected into a picture; on failure `out` is left empty.
error decode_image(std::span<const uint8_t> bytes, rgba_picture& out);

// The same for the input file at `path` (see input_file), read by the
// decoder as it needs it.
error decode_file(const std::string& path, row_sink& out);

}  // namespace iconmill
