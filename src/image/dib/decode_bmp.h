#pragma once
// BMP files: a BITMAPFILEHEADER and a DIB (dib.h), read by our own code.

#include <cstddef>
#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/file_io.h"

namespace iconmill {

error decode_bmp(std::span<const uint8_t> bytes, row_sink& out);

// The same for a file being read, of which `start` has been read already:
// the file is read a band of its stored rows at a time, as many as fit in
// file_band_bytes (at least one), never held whole.
error decode_bmp_file(input_file& file, std::span<const uint8_t> start, row_sink& out);
inline constexpr size_t file_band_bytes = size_t{256} << 10;

// decode_bmp() reading its rows in bands of `band_bytes` as a file is read:
// for the tests that hold the bands to the whole file in memory.
error decode_bmp_in_bands(std::span<const uint8_t> bytes, size_t band_bytes, row_sink& out);

}  // namespace iconmill
