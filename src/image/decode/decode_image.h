#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "image/error.h"
#include "image/picture.h"
#include "image/row_sink.h"

namespace iconmill {

// Decodes a whole image file held in memory. The format is found from its
// first bytes by the table of formats.h, never from a name. A raster
// picture comes as 8-bit RGBA rows, opaque sources with alpha 255, with no
// colour management and no turning but what the format makes part of the
// picture (a HEIF or AVIF image item's rotation and mirroring, a PDF page's
// /Rotate; never an orientation tag, EXIF's or TIFF's). A square of one of
// out.sizes() comes whole instead where the input has one of its own
// (icon_sink): an ICO, CUR or ICNS entry of that size, an SVG or PDF page
// drawn at it, and each size of a format decoded in a worker process (AVIF,
// HEIF, JPEG XL, JPEG 2000), which scales it there (decoding_worker.h).
error decode_image(std::span<const uint8_t> bytes, icon_sink& out);

// The same, collected into a picture: the rows alone, so an SVG or a PDF,
// which has none, fails. On failure `out` is left empty.
error decode_image(std::span<const uint8_t> bytes, rgba_picture& out);

// The same for the input file at `path` (see input_file). PNG, JPEG, BMP and
// TIFF files are read by their decoders as they need them (formats.h's
// decode_file); the others are read whole first, AVIF and HEIF straight into
// the memory of the worker that decodes them (file_room).
error decode_file(const std::string& path, icon_sink& out);

}  // namespace iconmill
