// TIFF through libtiff, first directory (page) only, read from memory.
//
// Two ways through, both handing rows on as they are decoded:
// - Grey, palette, RGB and CMYK at 1 to 16 bits per sample, and YCbCr with
//   JPEG compression (which libjpeg turns into RGB), are read as samples and
//   converted here. This keeps unassociated alpha exact: libtiff's RGBA
//   interface premultiplies it, losing the colour of barely visible pixels.
//   A stripped file is read a row at a time (one libtiff handle per plane
//   when the planes are separate), so a file of one huge strip costs one row;
//   a tiled one a row of tiles at a time.
// - Everything else that libtiff's RGBA interface reads (YCbCr with other
//   compressions, old-style JPEG, tiles of unusual width) goes through it, a
//   strip or a row of tiles at a time, its premultiplied output
//   un-premultiplied here. Its CIE L*a*b* and LogLuv conversions are refused
//   (see read_layout).
// The orientation tag is ignored, as EXIF's is: pixels as stored, the first
// row at the top. Nothing libtiff says reaches the terminal: its words come
// back through per-handle handlers, and its global ones are silenced.
//
// The parts, in this folder: libtiff_io (handles on the file in memory, and
// libtiff's words), layout (what the tags say, and the checks of the strips
// or tiles before decoding), sample_converter (our own samples to RGBA) and
// read_rows (strips, tiles, and the RGBA interface).

#include "image/tiff/decode_tiff.h"

#include <tiffio.h>

#include <cstdint>

#include "image/limits.h"
#include "image/tiff/layout.h"
#include "image/tiff/libtiff_io.h"
#include "image/tiff/read_rows.h"

namespace iconmill {

namespace {

// Where the header says the first directory is; libtiff opens a file whose
// header says nowhere (0) without a word.
uint64_t first_directory_offset(std::span<const uint8_t> b) {
  const bool big_endian = b.size() >= 2 && b[0] == 'M';
  const bool bigtiff = b.size() >= 4 && b[big_endian ? 3 : 2] == 43;
  const size_t at = bigtiff ? 8 : 4, size = bigtiff ? 8 : 4;
  if (b.size() < at + size) return 1;
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i)
    v |= uint64_t{b[at + i]} << (8 * (big_endian ? size - 1 - i : i));
  return v;
}

}  // namespace

error decode_tiff(std::span<const uint8_t> bytes, row_sink& out) {
  using namespace tiff;
  silence_global_handlers();
  library_words words;
  memory_file file{bytes.data(), bytes.size()};
  tiff_ptr tif = open_tiff(file, words);
  if (!tif) {
    return library_failure(words, first_directory_offset(bytes) == 0
                                      ? "the file holds no image directory"
                                      : "the file cannot be opened");
  }
  layout l;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &l.width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &l.height)) {
    return damaged("TIFF", "no picture size");
  }
  if (error e = check_dimensions(l.width, l.height)) return e;
  bool own_samples = false;
  if (error e = read_layout(tif.get(), l, own_samples)) return e;
  if (error e = check_striles(tif.get(), l, bytes.size())) return e;
  if (!own_samples) return read_through_rgba(tif.get(), words, l, out);
  if (l.tiled) return read_tiled(tif.get(), words, l, out);
  return read_stripped(bytes, tif.get(), words, l, out);
}

}  // namespace iconmill
