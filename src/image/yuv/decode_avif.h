#pragma once
// AVIF through libavif, loaded when the first AVIF arrives,
// decoded in a bounded worker (decoding_worker.h).

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/library_words.h"

namespace iconmill {

extern const library_words avif_library;

// The primary image of an AVIF file (an image sequence's first frame).
error decode_avif(std::span<const uint8_t> bytes, icon_sink& out);

// Where decode_avif() reads its file from: its worker's memory
// (worker_file_room()).
std::span<uint8_t> avif_file_room();

}  // namespace iconmill
