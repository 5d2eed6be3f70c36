#pragma once
// JPEG XL through libjxl, loaded when the first one arrives, decoded in a
// bounded worker (decoding_worker.h).

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/library_words.h"

namespace iconmill {

extern const library_words jxl_library;

// The first frame of a JPEG XL file, with its alpha.
error decode_jxl(std::span<const uint8_t> bytes, icon_sink& out);

}  // namespace iconmill
