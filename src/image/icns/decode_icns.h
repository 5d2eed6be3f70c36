#pragma once
// macOS icons (ICNS), read by our own code on every build: PNG entries with
// our PNG decoder, JPEG 2000 entries with decode_jp2(), and the run-length
// coded 24-bit and ARGB entries here.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"

namespace iconmill {

// Each of out.sizes() that the file holds at exactly that size is put as it
// is drawn; when some size is not held, the largest entry is delivered as
// rows, from which that size is scaled. A sink that asks for no sizes gets
// the largest entry's rows alone.
error decode_icns(std::span<const uint8_t> bytes, icon_sink& out);

}  // namespace iconmill
