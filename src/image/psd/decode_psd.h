#pragma once
// Photoshop documents, PSD and its large form PSB: the composite picture
// that the document stores after its layers, read by our own code.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"

namespace iconmill {

// Whether `start` begins a PSD or PSB file: "8BPS", then version 1 or 2.
bool is_psd(std::span<const uint8_t> start);

error decode_psd(std::span<const uint8_t> bytes, row_sink& out);

}  // namespace iconmill
