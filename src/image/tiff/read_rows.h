#pragma once
// The ways the TIFF reader takes a picture's rows from libtiff, each handing
// them to the sink as they are decoded: strips and tiles through our own
// sample reading (sample_converter.h), and libtiff's RGBA interface for what
// that leaves to it.

#include <cstdint>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/file_io_source.h"
#include "image/tiff/layout.h"
#include "image/tiff/libtiff_io.h"

namespace iconmill::tiff {

// The file a picture is read from: where more handles on it come from, and
// what libtiff holds of it on each handle.
struct tiff_file {
  const input_source& source;
  bool mapped;
  library_words& words;
  // The largest strip or tile, copied into each handle's buffer unmapped;
  // 0 mapped, where the file's holder holds it.
  uint64_t raw_held;
  bool by_rows = false;  // no strip read whole (a test's plain twin)

  file_handle handle() const { return {&source, &words, mapped}; }
};

// A stripped file, each plane of a separate file through a handle of its
// own. Deflate strips (and uncompressed ones, read straight into the strip)
// are read whole where the budget allows a strip of every plane, libdeflate
// decoding them; a strip that libtiff cannot read whole is read again a row
// at a time, from its start, which is how every other strip is read, so
// that a file of one huge strip costs one row. `first` is the handle
// read_layout() read.
error read_stripped(const tiff_file& file, TIFF* first, const layout& l, row_sink& out);

// A tiled file a row of tiles at a time; their rows must start on a byte
// (read_layout() sees to it).
error read_tiled(const tiff_file& file, TIFF* tif, const layout& l, row_sink& out);

// Through libtiff's RGBA interface, a strip or a row of tiles at a time, its
// rows as stored (the orientation tag ignored) and its premultiplied output
// divided out.
error read_through_rgba(const tiff_file& file, TIFF* tif, const layout& l, row_sink& out);

// The handles read_stripped() opens at most at once (its rows a plane each),
// for the reckoning of what libtiff holds.
uint64_t stripped_handles(const layout& l);

}  // namespace iconmill::tiff
