#pragma once
// TIFF through libtiff.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/file_io.h"

namespace iconmill {

// The first page (IFD 0) of a TIFF file.
error decode_tiff(std::span<const uint8_t> bytes, row_sink& out);

// The same for a file being read, of which `start` has been read already:
// libtiff reads it as it needs it, a strip or tile at a time, unless the
// file is one that libtiff reads alike only mapped (unmapped.h), which is
// then held whole.
error decode_tiff_file(input_file& file, std::span<const uint8_t> start, row_sink& out);

namespace tiff {

// The reader's plain ways, which decode_tiff() takes only where its usual
// ones would not read a file alike, for the tests that hold the usual ways
// to them: libtiff reading the file mapped, and stripped files a row at a
// time.
struct plain_ways {
  bool mapped = false;
  bool by_rows = false;
};
error decode_tiff_plainly(std::span<const uint8_t> bytes, plain_ways ways, row_sink& out);

}  // namespace tiff

}  // namespace iconmill
