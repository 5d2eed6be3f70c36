#pragma once
// What the TIFF reader takes from the first directory's tags: how its pixels
// are stored, and whether our own sample reading or libtiff's RGBA interface
// turns them into RGBA; and the checks of its strips or tiles made before
// anything is decoded.

#include <tiffio.h>

#include <cstdint>
#include <span>

#include "image/error.h"

namespace iconmill::tiff {

enum class colour_kind { grey, palette, rgb, cmyk };

// How the first directory's pixels are stored, as far as reading them needs.
struct layout {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0;
  uint16_t samples = 0;  // per pixel, extra samples included
  bool separate = false;
  bool tiled = false;
  uint32_t tile_width = 0, tile_height = 0;
  uint32_t rows_per_strip = 0;  // of a stripped file, at most the height
  uint16_t compression = COMPRESSION_NONE;
  colour_kind kind = colour_kind::grey;
  bool min_is_white = false;
  uint16_t colour_samples = 0;         // those this kind reads: 1, 3 or 4
  int alpha = -1;                      // the alpha sample's index, or -1
  bool associated = false;             // premultiplied alpha
  const uint16_t* colour_map[3] = {};  // libtiff's, for palette pictures
};

// Fills in `l` from the directory `tif` is at, its width and height already
// set, and says whether our own sample reading takes it (else the RGBA
// interface does, and only the storage fields are set); or why the file
// cannot be read: 1 to 16 bits of unsigned integers, at most 16 samples a
// pixel, a compression libtiff was built with; CIE L*a*b* and LogLuv are
// refused. For YCbCr with JPEG compression, libjpeg is told to convert to
// RGB.
error read_layout(TIFF* tif, layout& l, bool& own_samples);

// Every strip or tile lies within the file of `file_size` bytes, and, for
// the compressions whose output per byte is bounded, they are enough to fill
// the picture.
error check_striles(TIFF* tif, const layout& l, uint64_t file_size);

}  // namespace iconmill::tiff
