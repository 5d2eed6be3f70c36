#include "image/tiff/read_rows.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/limits.h"
#include "image/premultiply.h"
#include "image/sys/pixel_memory.h"
#include "image/tiff/deflate_strip.h"
#include "image/tiff/sample_converter.h"

namespace iconmill::tiff {

namespace {

struct rgba_image_ender {
  void operator()(TIFFRGBAImage* img) const { TIFFRGBAImageEnd(img); }
};

// Checks what reading the picture holds, `ours` (rows, a tile, a row of
// tiles, strips, a strip of RGBA, and a row of RGBA) with libtiff's own and
// the raw strips or tiles of `handles` handles, against the budget.
error check_tiff_held(const tiff_file& file, uint64_t handles, const layout& l, uint64_t ours) {
  const uint64_t rgba_row = uint64_t{l.width} * 4;
  const uint64_t libtiff =
      add_held(uint64_t(max_library_allocation), times_held(file.raw_held, handles));
  error e = check_held(l.width, l.height, add_held(add_held(ours, rgba_row), libtiff));
  if (e) e.detail = "TIFF: " + e.detail;
  return e;
}

// Bytes of one row of one plane (all samples when contiguous) for
// `pixels` pixels.
uint64_t plane_row_bytes(const layout& l, uint64_t pixels) {
  return (pixels * (l.separate ? 1 : l.samples) * l.bits + 7) / 8;
}

// A handle for each of `count` planes: rows of each plane come from a
// handle of their own, as libtiff decodes one strip at a time per handle,
// and going back and forth between the planes' strips would decode each
// strip again from its start for every row. The first is `first` where
// given, else a handle of its own too.
struct plane_handles {
  std::vector<std::unique_ptr<file_handle>> files;
  std::vector<tiff_ptr> owned;
  std::vector<TIFF*> readers;

  error open(const tiff_file& file, TIFF* first, size_t count) {
    readers.assign(count, first);
    for (size_t i = first ? 1 : 0; i < count; ++i) {
      files.push_back(std::make_unique<file_handle>(file.handle()));
      owned.push_back(open_tiff(*files.back()));
      if (!owned.back()) return library_failure(file.words, "the file cannot be opened again");
      readers[i] = owned.back().get();
    }
    return {};
  }
};

// Reads rows [top, top + rows) of every plane read, a row at a time, into
// `bands` (a row of each plane row_bytes apart), through `readers`, a
// handle per plane.
error read_rows(const std::vector<TIFF*>& readers, const std::vector<int>& planes, uint32_t top,
                uint32_t rows, uint64_t row_bytes, std::vector<uint8_t*>& bands,
                library_words& words) {
  for (uint32_t r = 0; r < rows; ++r) {
    for (size_t i = 0; i < planes.size(); ++i) {
      if (TIFFReadScanline(readers[i], bands[i] + r * row_bytes, top + r,
                           static_cast<uint16_t>(planes[i])) < 0) {
        return library_failure(words, "a row cannot be read");
      }
    }
  }
  return {};
}

// Hands rows [0, rows) of `bands` on, converted.
void deliver_band(const layout& l, const std::vector<int>& planes, uint32_t rows,
                  uint64_t row_bytes, const std::vector<uint8_t*>& bands, sample_converter& convert,
                  std::vector<uint8_t>& rgba, row_sink& out) {
  std::vector<const uint8_t*> plane_rows(l.separate ? l.samples : 1, nullptr);
  for (uint32_t r = 0; r < rows; ++r) {
    for (size_t i = 0; i < planes.size(); ++i) plane_rows[planes[i]] = bands[i] + r * row_bytes;
    convert.convert(plane_rows.data(), rgba.data());
    out.row(rgba.data());
  }
}

// A row at a time: every plane's row y, then row y + 1.
error read_by_rows(const tiff_file& file, TIFF* first, const layout& l,
                   const std::vector<int>& planes, uint64_t row_bytes, row_sink& out) {
  if (error e = check_tiff_held(file, planes.size(), l, times_held(row_bytes, planes.size())))
    return e;
  plane_handles handles;
  if (error e = handles.open(file, first, planes.size())) return e;
  std::vector<std::vector<uint8_t>> buffers(planes.size(), std::vector<uint8_t>(row_bytes));
  std::vector<uint8_t*> bands;
  for (auto& b : buffers) bands.push_back(b.data());
  sample_converter convert(l);
  std::vector<uint8_t> rgba(size_t{l.width} * 4);
  if (error e = out.begin(l.width, l.height)) return e;
  for (uint32_t y = 0; y < l.height; ++y) {
    if (error e = read_rows(handles.readers, planes, y, 1, row_bytes, bands, file.words)) return e;
    deliver_band(l, planes, 1, row_bytes, bands, convert, rgba, out);
  }
  return {};
}

}  // namespace

uint64_t stripped_handles(const layout& l) { return planes_read(l).size(); }

error read_stripped(const tiff_file& file, TIFF* first, const layout& l, row_sink& out) {
  const std::vector<int> planes = planes_read(l);
  const uint64_t row_bytes = plane_row_bytes(l, l.width);
  if (static_cast<uint64_t>(TIFFScanlineSize64(first)) != row_bytes) {
    return library_failure(file.words, "unexpected row size");
  }
  if (file.by_rows) return read_by_rows(file, first, l, planes, row_bytes, out);
  const uint64_t strip_bytes = row_bytes * l.rows_per_strip;
  // Deflate strips are inflated here, with libdeflate (a row at a time,
  // libtiff inflates them with zlib); uncompressed ones libtiff reads
  // straight into the strip, unmapped.
  strip_inflater inflater(first, l);
  const bool whole_strips = inflater.usable() || l.compression == COMPRESSION_NONE;
  // The strips of every plane, and the copies of the raw strips: the one
  // inflated and those of the handles of a strip read again a row at a time.
  if (!whole_strips ||
      static_cast<uint64_t>(TIFFVStripSize64(first, l.rows_per_strip)) != strip_bytes ||
      check_tiff_held(file, 1 + planes.size(), l, times_held(strip_bytes, planes.size()))) {
    return read_by_rows(file, first, l, planes, row_bytes, out);
  }
  scratch_buffer strips(size_t(strip_bytes * planes.size()));
  std::vector<uint8_t*> bands;
  for (size_t i = 0; i < planes.size(); ++i) bands.push_back(strips.data() + i * strip_bytes);
  plane_handles again;  // opened for the first strip read again, kept for the next
  // libtiff's words are kept as reading a row at a time keeps them, so that
  // a failure is told in the same words: that way opens a handle for each
  // other plane first, which forgets what was said before.
  if (planes.size() > 1) file.words.first_error.clear();
  sample_converter convert(l);
  std::vector<uint8_t> rgba(size_t{l.width} * 4);
  if (error e = out.begin(l.width, l.height)) return e;
  for (uint32_t top = 0; top < l.height; top += l.rows_per_strip) {
    const uint32_t rows = std::min(l.rows_per_strip, l.height - top);
    const tmsize_t length = static_cast<tmsize_t>(row_bytes * rows);
    // What libtiff says of a strip it cannot read whole is not what it says
    // of the rows read again.
    const std::string said_before = file.words.first_error;
    bool whole = true;
    for (size_t i = 0; i < planes.size() && whole; ++i) {
      const uint32_t strip = TIFFComputeStrip(first, top, static_cast<uint16_t>(planes[i]));
      whole = inflater.usable()
                  ? inflater.inflate(first, file.source, strip, bands[i], size_t(length))
                  : TIFFReadEncodedStrip(first, strip, bands[i], length) == length;
    }
    if (!whole) {
      if (file.words.read_failure) return file.words.read_failure;
      if (again.readers.empty()) {
        if (error e = again.open(file, nullptr, planes.size())) return e;
      }
      file.words.first_error = said_before;
      if (error e = read_rows(again.readers, planes, top, rows, row_bytes, bands, file.words))
        return e;
    }
    deliver_band(l, planes, rows, row_bytes, bands, convert, rgba, out);
  }
  return {};
}

error read_tiled(const tiff_file& file, TIFF* tif, const layout& l, row_sink& out) {
  library_words& words = file.words;
  const std::vector<int> planes = planes_read(l);
  const uint64_t tile_bytes = static_cast<uint64_t>(TIFFTileSize64(tif));
  const uint64_t tile_row_bytes = plane_row_bytes(l, l.tile_width);
  const uint64_t row_bytes = plane_row_bytes(l, l.width);
  const uint32_t band_height = std::min(l.tile_height, l.height);
  const uint64_t band_bytes = row_bytes * band_height;
  if (tile_bytes == 0 || tile_bytes != tile_row_bytes * l.tile_height) {
    return library_failure(words, "unexpected tile size");
  }
  if (error e = check_tiff_held(file, 1, l,
                                add_held(tile_bytes, times_held(band_bytes, planes.size())))) {
    e.detail += ", with tiles of " + number(l.tile_width) + "x" + number(l.tile_height) + " pixels";
    return e;
  }
  std::vector<uint8_t> tile(tile_bytes);
  std::vector<std::vector<uint8_t>> bands(planes.size(), std::vector<uint8_t>(band_bytes));
  std::vector<const uint8_t*> plane_rows(l.separate ? l.samples : 1, nullptr);
  sample_converter convert(l);
  std::vector<uint8_t> rgba(size_t{l.width} * 4);
  if (error e = out.begin(l.width, l.height)) return e;
  for (uint32_t top = 0; top < l.height; top += l.tile_height) {
    const uint32_t rows = std::min(l.tile_height, l.height - top);
    for (size_t i = 0; i < planes.size(); ++i) {
      for (uint32_t left = 0; left < l.width; left += l.tile_width) {
        const uint32_t index =
            TIFFComputeTile(tif, left, top, 0, static_cast<uint16_t>(l.separate ? planes[i] : 0));
        if (TIFFReadEncodedTile(tif, index, tile.data(), static_cast<tmsize_t>(tile_bytes)) < 0) {
          return library_failure(words, "a tile cannot be read");
        }
        // The tile's part within the picture; a row of it starts on a byte
        // (see read_layout).
        const uint64_t start = plane_row_bytes(l, left);
        const uint64_t length = plane_row_bytes(l, std::min(l.tile_width, l.width - left));
        for (uint32_t r = 0; r < rows; ++r) {
          std::memcpy(bands[i].data() + r * row_bytes + start, tile.data() + r * tile_row_bytes,
                      length);
        }
      }
    }
    for (uint32_t r = 0; r < rows; ++r) {
      for (size_t i = 0; i < planes.size(); ++i) {
        plane_rows[planes[i]] = bands[i].data() + r * row_bytes;
      }
      convert.convert(plane_rows.data(), rgba.data());
      out.row(rgba.data());
    }
  }
  return {};
}

error read_through_rgba(const tiff_file& file, TIFF* tif, const layout& l, row_sink& out) {
  library_words& words = file.words;
  char refusal[1024] = "";
  if (!TIFFRGBAImageOK(tif, refusal)) {
    return make_error(error_code::unsupported_image, std::string("TIFF: ") + refusal);
  }
  TIFFRGBAImage img{};
  if (!TIFFRGBAImageBegin(&img, tif, 1, refusal)) {
    return library_failure(words, refusal[0] ? refusal : "the picture cannot be read");
  }
  std::unique_ptr<TIFFRGBAImage, rgba_image_ender> ender(&img);
  // Rows as stored, the first at the top of the raster.
  img.orientation = ORIENTATION_TOPLEFT;
  img.req_orientation = ORIENTATION_TOPLEFT;
  const uint32_t band = l.tiled ? std::min(l.tile_height, l.height) : l.rows_per_strip;
  if (error e = check_tiff_held(file, 1, l, uint64_t{l.width} * band * 4)) return e;
  std::vector<uint32_t> raster(size_t{l.width} * band);
  std::vector<uint8_t> rgba(size_t{l.width} * 4);
  if (error e = out.begin(l.width, l.height)) return e;
  for (uint32_t top = 0; top < l.height; top += band) {
    const uint32_t rows = std::min(band, l.height - top);
    img.row_offset = static_cast<int>(top);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), l.width, rows)) {
      return library_failure(words, "the picture cannot be read");
    }
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t* p = raster.data() + size_t{r} * l.width;
      for (uint32_t x = 0; x < l.width; ++x) {
        const uint32_t a = TIFFGetA(p[x]);
        uint8_t* px = rgba.data() + size_t{x} * 4;
        px[0] = static_cast<uint8_t>(TIFFGetR(p[x]));
        px[1] = static_cast<uint8_t>(TIFFGetG(p[x]));
        px[2] = static_cast<uint8_t>(TIFFGetB(p[x]));
        px[3] = static_cast<uint8_t>(a);
        // The interface premultiplies either kind of alpha.
        if (a != 255) {
          for (int c = 0; c < 3; ++c) px[c] = unpremultiply(px[c], a);
        }
      }
      out.row(rgba.data());
    }
  }
  return {};
}

}  // namespace iconmill::tiff
