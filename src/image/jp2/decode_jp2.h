#pragma once
// JPEG 2000: a JP2 file or a bare codestream, as stored on its own or inside
// another container (an ICNS entry). Read by openjpeg, loaded when the first
// such picture arrives, in the bounded worker (decoding_worker.h).

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/library_words.h"

namespace iconmill {

extern const library_words jp2_library;

// The picture as 8-bit RGBA rows. Fails with unsupported_image where this
// build does not read JPEG 2000.
error decode_jp2(std::span<const uint8_t> bytes, row_sink& out);

// The same for a file of its own: the squares of out.sizes() are scaled in
// the worker (decoding_worker.h).
error decode_jp2_image(std::span<const uint8_t> bytes, icon_sink& out);

}  // namespace iconmill
