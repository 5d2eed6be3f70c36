#pragma once
// AVIF on Windows where the system has no AV1 codec: read by libheif with
// aom inside libvips-42.dll (vips_library-win32.h), in a worker process of
// its own within the bounds of bounded_child.h.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/decoding_worker.h"

namespace iconmill {

// What the AVIF worker does: the file in its shared memory decoded there.
extern const decoding_task avif_vips_decoding;

// The primary image of an AVIF file, as 8-bit RGBA rows.
error decode_avif_without_codec(std::span<const uint8_t> bytes, icon_sink& out);

}  // namespace iconmill
