#pragma once
// JPEG 2000: a JP2 file or a bare codestream, as stored on its own or inside
// another container (an ICNS entry). Read by openjpeg, loaded when the first
// such picture arrives, in the bounded worker (bounded_child.h).

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"

namespace iconmill {

// The picture as 8-bit RGBA rows. Fails with unsupported_image where this
// build does not read JPEG 2000.
error decode_jp2(std::span<const uint8_t> bytes, row_sink& out);

}  // namespace iconmill
