#pragma once
// QOI files ("qoif", 3 or 4 channels), read by our own code.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"

namespace iconmill {

// The picture as 8-bit RGBA rows, each delivered as it is decoded. The
// colour space byte (sRGB or linear) is checked but not applied: pixels are
// taken as stored, as for every format. A three-channel file is opaque.
error decode_qoi(std::span<const uint8_t> bytes, row_sink& out);

}  // namespace iconmill
