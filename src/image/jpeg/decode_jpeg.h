#pragma once
// JPEG through libjpeg-turbo, shrunk by the DCT itself where the picture is
// large (see min_decoded_side).

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/file_io.h"

namespace iconmill {

// Decoders that can shrink a picture cheaply while decoding it (JPEG's DCT
// scaling) keep its longer side at least this long: twice the largest icon,
// so that every icon size is still an average over several decoded pixels.
inline constexpr uint32_t min_decoded_side = 512;

error decode_jpeg(std::span<const uint8_t> bytes, row_sink& out);
// The same for a file being read, a buffer at a time; `start` holds its first
// bytes (at most 64 KiB), already read.
error decode_jpeg_file(input_file& file, std::span<const uint8_t> start, row_sink& out);

}  // namespace iconmill
