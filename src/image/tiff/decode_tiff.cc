// TIFF through libtiff, first directory (page) only, read from a file as
// libtiff needs it, or from memory.
//
// Two ways through, both handing rows on as they are decoded:
// - Grey, palette, RGB and CMYK at 1 to 16 bits per sample, and YCbCr with
//   JPEG compression (which libjpeg turns into RGB), are read as samples and
//   converted here. This keeps unassociated alpha exact: libtiff's RGBA
//   interface premultiplies it, losing the colour of barely visible pixels.
//   A stripped file is read a strip at a time where the strips are deflate
//   (which libtiff inflates whole with libdeflate) or uncompressed, and the
//   budget holds a strip; else a row at a time (one libtiff handle per plane
//   when the planes are separate), so a file of one huge strip costs one
//   row. A tiled one is read a row of tiles at a time.
// - Everything else that libtiff's RGBA interface reads (YCbCr with other
//   compressions, old-style JPEG, tiles of unusual width) goes through it, a
//   strip or a row of tiles at a time, its premultiplied output
//   un-premultiplied here. Its CIE L*a*b* and LogLuv conversions are refused
//   (see read_layout).
// The orientation tag is ignored, as EXIF's is: pixels as stored, the first
// row at the top. Nothing libtiff says reaches the terminal: its words come
// back through per-handle handlers, and its global ones are silenced.
//
// The parts, in this folder: libtiff_io (handles on the file, and libtiff's
// words), unmapped (which files libtiff reads alike without holding them
// whole), layout (what the tags say, and the checks of the strips or tiles
// before decoding), sample_converter (our own samples to RGBA) and
// read_rows (strips, tiles, and the RGBA interface).

#include "image/tiff/decode_tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "image/limits.h"
#include "image/tiff/layout.h"
#include "image/tiff/libtiff_io.h"
#include "image/tiff/read_rows.h"
#include "image/tiff/unmapped.h"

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

// Decodes `in`, mapped or not; `read_mapped` is set instead, before
// anything is decoded, where reading it unmapped would not read it alike
// (unmapped.h).
error decode_from(const input_source& in, bool mapped, bool by_rows, row_sink& out,
                  bool& read_mapped) {
  using namespace tiff;
  read_mapped = false;
  silence_global_handlers();
  if (!mapped && !directory_reads_alike(in)) {
    read_mapped = true;
    return {};
  }
  library_words words;
  file_handle handle{&in, &words, mapped};
  tiff_ptr tif = open_tiff(handle);
  if (!tif) {
    uint8_t start[16] = {};
    const size_t have = size_t(std::min<uint64_t>(in.size(), sizeof start));
    const bool read = !in.read(0, {start, have});
    return library_failure(words, read && first_directory_offset({start, have}) == 0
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
  if (error e = check_striles(tif.get(), l, in.size())) return e;
  const bool stripped = own_samples && !l.tiled;
  uint64_t raw_held = 0;
  if (!mapped && !striles_read_alike(tif.get(), l, !own_samples, in.size(),
                                     stripped ? stripped_handles(l) : 1, raw_held)) {
    read_mapped = true;
    return {};
  }
  const tiff_file file{in, mapped, words, raw_held, by_rows};
  if (!own_samples) return read_through_rgba(file, tif.get(), l, out);
  if (l.tiled) return read_tiled(file, tif.get(), l, out);
  return read_stripped(file, tif.get(), l, out);
}

}  // namespace

error decode_tiff(std::span<const uint8_t> bytes, row_sink& out) {
  const input_source in(bytes);
  bool read_mapped = false;
  error e = decode_from(in, false, false, out, read_mapped);
  if (!read_mapped) return e;
  return decode_from(in, true, false, out, read_mapped);
}

error decode_tiff_file(input_file& file, std::span<const uint8_t>, row_sink& out) {
  bool read_mapped = false;
  {
    const input_source in(file);
    error e = decode_from(in, false, false, out, read_mapped);
    if (!read_mapped) return e;
  }
  // Held whole, for libtiff to read mapped.
  const size_t size = size_t(file.size());
  const held_elsewhere file_held(size);
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);  // not zeroed: all of it is read
  if (error e = read_exact_at(file, 0, {bytes.get(), size})) return e;
  const input_source in({bytes.get(), size});
  return decode_from(in, true, false, out, read_mapped);
}

namespace tiff {

error decode_tiff_plainly(std::span<const uint8_t> bytes, plain_ways ways, row_sink& out) {
  const input_source in(bytes);
  bool read_mapped = false;
  error e = decode_from(in, ways.mapped, ways.by_rows, out, read_mapped);
  if (!read_mapped) return e;
  return decode_from(in, true, ways.by_rows, out, read_mapped);
}

}  // namespace tiff

}  // namespace iconmill
