#pragma once
// TIFF through libtiff.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"

namespace iconmill {

// The first page (IFD 0) of a TIFF file.
error decode_tiff(std::span<const uint8_t> bytes, row_sink& out);

}  // namespace iconmill
