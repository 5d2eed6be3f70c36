#pragma once
// The system's own image codecs, for a file that no row of the table of
// formats reads on this build: the Windows Imaging Component on Windows
// (wic/), none elsewhere (system_codecs-none.cc).

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"

namespace iconmill {

// Decodes the first frame of `bytes` with the system's codecs. Where they
// have no codec for it, returns `unread`: this build's own refusal of the
// file.
error decode_with_system_codecs(std::span<const uint8_t> bytes, icon_sink& out, error unread);

}  // namespace iconmill
