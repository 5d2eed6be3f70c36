#pragma once
// Netpbm's formats, read by our own code: PBM, PGM and PPM, each plain
// (ASCII, P1 to P3) or raw (binary, P4 to P6), and PAM (P7).

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"

namespace iconmill {

// The first picture of the file as 8-bit RGBA rows, each delivered as it is
// read from the bytes in memory.
error decode_pnm(std::span<const uint8_t> bytes, row_sink& out);

}  // namespace iconmill
