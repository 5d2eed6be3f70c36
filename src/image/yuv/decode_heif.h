#pragma once
// HEIF and HEIC through libheif, decoded in a bounded worker
// (decoding_worker.h) that loads libheif when the first one arrives.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/library_words.h"

namespace iconmill {

extern const library_words heif_library;

// The primary image of a HEIF or HEIC file.
error decode_heif(std::span<const uint8_t> bytes, icon_sink& out);

// Where decode_heif() reads its file from: its worker's memory
// (worker_file_room()).
std::span<uint8_t> heif_file_room();

}  // namespace iconmill
