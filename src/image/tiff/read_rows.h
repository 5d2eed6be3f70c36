#pragma once
// The three ways the TIFF reader takes a picture's rows from libtiff, each
// handing them to the sink as they are decoded: strips and tiles through our
// own sample reading (sample_converter.h), and libtiff's RGBA interface for
// what that leaves to it.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/tiff/layout.h"
#include "image/tiff/libtiff_io.h"

namespace iconmill::tiff {

// A stripped file a row at a time, each plane of a separate file through a
// handle of its own on `bytes` (libtiff decodes one strip at a time per
// handle). `first` is the handle read_layout() read.
error read_stripped(std::span<const uint8_t> bytes, TIFF* first, library_words& words,
                    const layout& l, row_sink& out);

// A tiled file a row of tiles at a time; their rows must start on a byte
// (read_layout() sees to it).
error read_tiled(TIFF* tif, library_words& words, const layout& l, row_sink& out);

// Through libtiff's RGBA interface, a strip or a row of tiles at a time, its
// rows as stored (the orientation tag ignored) and its premultiplied output
// divided out.
error read_through_rgba(TIFF* tif, library_words& words, const layout& l, row_sink& out);

}  // namespace iconmill::tiff
