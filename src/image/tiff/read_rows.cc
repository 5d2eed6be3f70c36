#include "image/tiff/read_rows.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/limits.h"
#include "image/premultiply.h"
#include "image/tiff/sample_converter.h"

namespace iconmill::tiff {

namespace {

struct rgba_image_ender {
  void operator()(TIFFRGBAImage* img) const { TIFFRGBAImageEnd(img); }
};

// Checks what reading the picture holds, `ours` (rows, a tile, a row of
// tiles, a strip of RGBA, and a row of RGBA) with libtiff's own, against the
// budget.
error check_tiff_held(const layout& l, uint64_t ours) {
  const uint64_t rgba_row = uint64_t{l.width} * 4;
  error e = check_held(l.width, l.height,
                       add_held(add_held(ours, rgba_row), uint64_t(max_library_allocation)));
  if (e) e.detail = "TIFF: " + e.detail;
  return e;
}

// Bytes of one row of one plane (all samples when contiguous) for
// `pixels` pixels.
uint64_t plane_row_bytes(const layout& l, uint64_t pixels) {
  return (pixels * (l.separate ? 1 : l.samples) * l.bits + 7) / 8;
}

// A handle for each of `count` planes, the first of them `first`, the
// others opened on `bytes` here. Rows of each plane come from a handle of
// their own: libtiff decodes one strip at a time per handle, and going back
// and forth between the planes' strips would decode each strip again from
// its start for every row.
struct plane_handles {
  std::vector<std::unique_ptr<memory_file>> files;
  std::vector<tiff_ptr> owned;
  std::vector<TIFF*> readers;

  error open(std::span<const uint8_t> bytes, TIFF* first, size_t count, library_words& words) {
    readers.assign(count, first);
    for (size_t i = 1; i < count; ++i) {
      files.push_back(std::make_unique<memory_file>(memory_file{bytes.data(), bytes.size()}));
      owned.push_back(open_tiff(*files.back(), words));
      if (!owned.back()) return library_failure(words, "the file cannot be opened again");
      readers[i] = owned.back().get();
    }
    return {};
  }
};

}  // namespace

error read_stripped(std::span<const uint8_t> bytes, TIFF* first, library_words& words,
                    const layout& l, row_sink& out) {
  const std::vector<int> planes = planes_read(l);
  const uint64_t row_bytes = plane_row_bytes(l, l.width);
  if (static_cast<uint64_t>(TIFFScanlineSize64(first)) != row_bytes) {
    return library_failure(words, "unexpected row size");
  }
  if (error e = check_tiff_held(l, times_held(row_bytes, planes.size()))) return e;
  plane_handles handles;
  if (error e = handles.open(bytes, first, planes.size(), words)) return e;
  const std::vector<TIFF*>& readers = handles.readers;
  std::vector<std::vector<uint8_t>> buffers(planes.size(), std::vector<uint8_t>(row_bytes));
  std::vector<const uint8_t*> plane_rows(l.separate ? l.samples : 1, nullptr);
  sample_converter convert(l);
  std::vector<uint8_t> rgba(size_t{l.width} * 4);
  if (error e = out.begin(l.width, l.height)) return e;
  for (uint32_t y = 0; y < l.height; ++y) {
    for (size_t i = 0; i < planes.size(); ++i) {
      const auto plane = static_cast<uint16_t>(planes[i]);
      if (TIFFReadScanline(readers[i], buffers[i].data(), y, plane) < 0) {
        return library_failure(words, "a row cannot be read");
      }
      plane_rows[planes[i]] = buffers[i].data();
    }
    convert.convert(plane_rows.data(), rgba.data());
    out.row(rgba.data());
  }
  return {};
}

error read_tiled(TIFF* tif, library_words& words, const layout& l, row_sink& out) {
  const std::vector<int> planes = planes_read(l);
  const uint64_t tile_bytes = static_cast<uint64_t>(TIFFTileSize64(tif));
  const uint64_t tile_row_bytes = plane_row_bytes(l, l.tile_width);
  const uint64_t row_bytes = plane_row_bytes(l, l.width);
  const uint32_t band_height = std::min(l.tile_height, l.height);
  const uint64_t band_bytes = row_bytes * band_height;
  if (tile_bytes == 0 || tile_bytes != tile_row_bytes * l.tile_height) {
    return library_failure(words, "unexpected tile size");
  }
  if (error e = check_tiff_held(l, add_held(tile_bytes, times_held(band_bytes, planes.size())))) {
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

error read_through_rgba(TIFF* tif, library_words& words, const layout& l, row_sink& out) {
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
  if (error e = check_tiff_held(l, uint64_t{l.width} * band * 4)) return e;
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
