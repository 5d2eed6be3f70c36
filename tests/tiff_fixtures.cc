/*
 * Builds TIFF files in memory through libtiff itself, using client callbacks that read, write and
 * seek over a growable byte vector. make_tiff opens the writer with the requested byte order and
 * format, and write_page sets the tags from a tiff_spec. write_page then turns the spec's values
 * into strip or tile bytes with pack_region and bit_packer, and ends the page with its directory.
 * directory_first takes a classic little-endian result and rearranges it so that the directory and
 * its outside values precede the image data, with every offset remapped.
 */
#include "tiff_fixtures.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace iconmill::test {

namespace {

// A fixture that cannot be built stops the whole test process instead of yielding a half-written
// file.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test fixture: TIFF: %s\n", what);
  std::abort();
}

// The in-memory file: the bytes written so far and the current position, shared by all the
// callbacks through libtiff's handle.
struct memory_out {
  std::vector<uint8_t> bytes;
  uint64_t position = 0;
};

tmsize_t out_read(thandle_t h, void* buffer, tmsize_t length) {
  auto* m = static_cast<memory_out*>(h);
  // A position at or beyond the end, or a non-positive length, reads nothing.
  if (m->position >= m->bytes.size() || length <= 0) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(length), m->bytes.size() - m->position);
  std::memcpy(buffer, m->bytes.data() + m->position, n);
  m->position += n;
  return tmsize_t(n);
}

tmsize_t out_write(thandle_t h, void* buffer, tmsize_t length) {
  auto* m = static_cast<memory_out*>(h);
  // Grows the vector when the write reaches past its end; a gap left by an earlier seek past the
  // end is zero-filled by resize.
  if (m->position + uint64_t(length) > m->bytes.size()) m->bytes.resize(m->position + length);
  std::memcpy(m->bytes.data() + m->position, buffer, size_t(length));
  m->position += uint64_t(length);
  return length;
}

toff_t out_seek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<memory_out*>(h);
  // Any other whence, in practice SEEK_SET, counts from 0; the resulting position may lie past the
  // end until a write fills it.
  const uint64_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->bytes.size() : 0;
  m->position = base + offset;
  return m->position;
}

int out_close(thandle_t) { return 0; }
toff_t out_size(thandle_t h) { return static_cast<memory_out*>(h)->bytes.size(); }
// Returning 0 tells libtiff that no memory mapping is available, so it goes through the read
// callback instead.
int out_map(thandle_t, void**, toff_t*) { return 0; }
void out_unmap(thandle_t, void*, toff_t) {}

// Packs values most significant bit first; 16-bit values in the machine's
// order, which libtiff swaps for the file's when they differ.
class bit_packer {
 public:
  // Holds a reference to the output vector, so the vector must outlive the packer.
  bit_packer(std::vector<uint8_t>& out, uint16_t bits) : out_(out), bits_(bits) {}
  void put(uint16_t v) {
    if (bits_ == 16) {
      const size_t at = out_.size();
      out_.resize(at + 2);
      std::memcpy(out_.data() + at, &v, 2);
      return;
    }
    // Each bit of v goes into the next free bit of the last byte; for example, 4-bit values 0xA
    // then 0x3 give the byte 0xA3, and a new byte is started whenever used_ returns to 0.
    for (int b = bits_ - 1; b >= 0; --b) {
      if (used_ == 0) out_.push_back(0);
      if ((v >> b) & 1) out_.back() |= uint8_t(0x80 >> used_);
      used_ = (used_ + 1) % 8;
    }
  }
  // Rows start on a byte boundary, so the unused low bits of a row's last byte stay 0.
  void end_row() { used_ = 0; }

 private:
  std::vector<uint8_t>& out_;
  uint16_t bits_;
  int used_ = 0;
};

// With JPEG, libjpeg does its own subsampling from RGB input, so only uncompressed or other codecs
// need packed blocks, and only when a factor exceeds 1.
bool ycbcr_blocks(const tiff_spec& s) {
  return s.photometric == PHOTOMETRIC_YCBCR && s.compression != COMPRESSION_JPEG &&
         (s.subsampling[0] != 1 || s.subsampling[1] != 1);
}

// Value of sample `c` at (x, y), clamped into the picture (tiles and
// subsampling blocks overhang it).
uint16_t value_at(const tiff_spec& s, uint32_t x, uint32_t y, uint32_t c) {
  x = std::min(x, s.width - 1);
  y = std::min(y, s.height - 1);
  // Values are interleaved per pixel: with width 4 and 3 samples, sample 2 of pixel (1, 2) is at
  // (2*4+1)*3+2 = 29.
  return s.values[(size_t{y} * s.width + x) * s.samples + c];
}

// The region's bytes as libtiff expects them in one strip or tile of
// `plane` (-1: all samples, contiguous).
std::vector<uint8_t> pack_region(const tiff_spec& s, uint32_t left, uint32_t top, uint32_t width,
                                 uint32_t height, int plane) {
  std::vector<uint8_t> out;
  bit_packer pack(out, s.bits);
  // For 2x2 subsampling, each block yields 4 luma values and then Cb and Cr, 6 values in all;
  // blocks are packed back to back without row padding.
  if (ycbcr_blocks(s)) {
    // Blocks of h x v luma samples, then the block's Cb and Cr (those of its
    // top-left pixel).
    const uint32_t h = s.subsampling[0], v = s.subsampling[1];
    // Blocks may overhang the region's edge; value_at repeats the picture's last row and column
    // there.
    for (uint32_t by = top; by < top + height; by += v) {
      for (uint32_t bx = left; bx < left + width; bx += h) {
        for (uint32_t j = 0; j < v; ++j) {
          for (uint32_t i = 0; i < h; ++i) pack.put(value_at(s, bx + i, by + j, 0));
        }
        pack.put(value_at(s, bx, by, 1));
        pack.put(value_at(s, bx, by, 2));
      }
    }
    return out;
  }
  for (uint32_t y = top; y < top + height; ++y) {
    // Beyond the picture, its edge repeated, as a lossy codec prefers.
    for (uint32_t x = left; x < left + width; ++x) {
      for (uint32_t c = 0; c < s.samples; ++c) {
        // A plane of -1 packs every sample of each pixel; otherwise only sample `plane` is packed,
        // for one separate plane.
        if (plane < 0 || int(c) == plane) pack.put(value_at(s, x, y, c));
      }
    }
    pack.end_row();
  }
  return out;
}

void write_page(TIFF* tif, const tiff_spec& s) {
  // Tiling needs both tile dimensions; one alone falls back to strips.
  const bool tiled = s.tile_width > 0 && s.tile_height > 0;
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                         s.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
  if (!ok) fail("cannot set the basic tags");
  if (s.orientation != 0 && !TIFFSetField(tif, TIFFTAG_ORIENTATION, s.orientation)) {
    fail("cannot set the orientation");
  }
  if (!s.extra.empty() &&
      !TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(s.extra.size()), s.extra.data())) {
    fail("cannot set the extra samples");
  }
  if (s.sample_format != 1 && !TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.sample_format)) {
    fail("cannot set the sample format");
  }
  if (s.ink_set != 0 && !TIFFSetField(tif, TIFFTAG_INKSET, s.ink_set))
    fail("cannot set the ink set");
  if (s.predictor != 1 && !TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor)) {
    fail("cannot set the predictor");
  }
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    // A palette has 2^bits entries per colour, so 4 bits need 16 entries each, 48 in total.
    const size_t n = size_t{1} << s.bits;
    if (s.colour_map.size() != 3 * n) fail("the colour map needs 3 * 2^bits entries");
    // Copied because TIFFSetField takes mutable pointers, while the spec is const.
    std::vector<uint16_t> map = s.colour_map;
    if (!TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n)) {
      fail("cannot set the colour map");
    }
  }
  if (s.compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, s.jpeg_quality);
    // With this colour mode, libtiff accepts RGB scanlines and converts them to YCbCr itself,
    // which is why the values are RGB in this case.
    if (s.photometric == PHOTOMETRIC_YCBCR)
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  } else if (s.photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, s.subsampling[0], s.subsampling[1]);
  }
  // Lossless WebP keeps the decoded pixels equal to the values written.
  if (s.compression == COMPRESSION_WEBP) TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1);
  // Checked after the tags are set but before any pixel data is packed, since value_at indexes
  // `values` unchecked.
  if (s.values.size() != size_t{s.width} * s.height * s.samples) fail("wrong number of values");

  const int planes = s.separate ? s.samples : 1;
  if (tiled) {
    if (!TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile_width) ||
        !TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile_height)) {
      fail("cannot set the tile size");
    }
    for (int p = 0; p < planes; ++p) {
      for (uint32_t y = 0; y < s.height; y += s.tile_height) {
        for (uint32_t x = 0; x < s.width; x += s.tile_width) {
          std::vector<uint8_t> data =
              pack_region(s, x, y, s.tile_width, s.tile_height, s.separate ? p : -1);
          // TIFFComputeTile maps a pixel position and plane to the tile number that libtiff
          // expects.
          const uint32_t tile = TIFFComputeTile(tif, x, y, 0, uint16_t(p));
          if (TIFFWriteEncodedTile(tif, tile, data.data(), tmsize_t(data.size())) < 0) {
            fail("cannot write a tile");
          }
        }
      }
    }
  } else {
    const uint32_t rows = s.rows_per_strip ? s.rows_per_strip : s.height;
    if (!TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows)) fail("cannot set the rows per strip");
    // Rounds up: a height of 10 with 4 rows per strip gives 3 strips, the last holding 2 rows.
    const uint32_t strips_per_plane = (s.height + rows - 1) / rows;
    for (int p = 0; p < planes; ++p) {
      for (uint32_t i = 0; i < strips_per_plane; ++i) {
        const uint32_t top = i * rows;
        const uint32_t n = std::min(rows, s.height - top);
        // Subsampled YCbCr strips hold whole blocks.
        const uint32_t block_rows =
            ycbcr_blocks(s) ? (n + s.subsampling[1] - 1) / s.subsampling[1] * s.subsampling[1] : n;
        const uint32_t block_width =
            ycbcr_blocks(s) ? (s.width + s.subsampling[0] - 1) / s.subsampling[0] * s.subsampling[0]
                            : s.width;
        std::vector<uint8_t> data =
            pack_region(s, 0, top, block_width, block_rows, s.separate ? p : -1);
        // With separate planes, all strips of plane 0 are numbered first, then those of plane 1,
        // and so on.
        if (TIFFWriteEncodedStrip(tif, uint32_t(p) * strips_per_plane + i, data.data(),
                                  tmsize_t(data.size())) < 0) {
          fail("cannot write a strip");
        }
      }
    }
  }
  // Ends this page; a later write_page on the same handle starts the next directory.
  if (!TIFFWriteDirectory(tif)) fail("cannot write the directory");
}

}  // namespace

std::vector<uint8_t> make_tiff(const tiff_spec& recipe) {
  memory_out out;
  std::string mode = "w";
  mode += recipe.big_endian ? "b" : "l";
  // The mode reads as write, then "b" or "l" for big- or little-endian, and "8" for BigTIFF.
  if (recipe.bigtiff) mode += "8";
  TIFF* tif = TIFFClientOpen("fixture", mode.c_str(), &out, out_read, out_write, out_seek,
                             out_close, out_size, out_map, out_unmap);
  if (!tif) fail("cannot open for writing");
  write_page(tif, recipe);
  if (recipe.second_page) {
    // Another picture, of other pixels, which must not be read.
    tiff_spec second = recipe;
    second.second_page = false;
    // Each value v becomes 2^bits - 1 - v, so at 8 bits 10 becomes 245 and every pixel differs
    // from the first page.
    for (uint16_t& v : second.values) v = uint16_t(((1u << second.bits) - 1) - v);
    write_page(tif, second);
  }
  // Closing flushes the last directory into `out` before its bytes are returned.
  TIFFClose(tif);
  return out.bytes;
}

namespace {

uint32_t get_le(const std::vector<uint8_t>& f, size_t at, size_t size) {
  uint32_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= uint32_t{f[at + i]} << (8 * i);
  return v;
}

void put_le(std::vector<uint8_t>& f, size_t at, size_t size, uint32_t v) {
  for (size_t i = 0; i < size; ++i) f[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Needs a classic little-endian file whose directory lies after all strip or tile data; anything
// else aborts.
std::vector<uint8_t> directory_first(const std::vector<uint8_t>& file) {
  if (file.size() < 8 || file[0] != 'I' || get_le(file, 2, 2) != 42) fail("not classic LE");
  const uint32_t ifd = get_le(file, 4, 4);
  const uint32_t count = get_le(file, ifd, 2);
  // The image data ends where the strips or tiles do; what follows is the
  // directory's.
  uint32_t data_end = 8;
  // Entries are 12 bytes each and follow the 2-byte entry count.
  const auto each_entry = [&](auto&& visit) {
    for (uint32_t i = 0; i < count; ++i) visit(size_t{ifd} + 2 + 12 * i);
  };
  const auto value_of = [&](size_t entry, uint32_t k) {
    const uint32_t type = get_le(file, entry + 2, 2);
    const uint32_t n = get_le(file, entry + 4, 4);
    const size_t size = type == TIFF_SHORT ? 2 : 4;
    // Values that fit in 4 bytes sit in the entry itself; otherwise the entry holds their offset,
    // so 3 SHORTs, 6 bytes, are stored elsewhere.
    const size_t at = n * size <= 4 ? entry + 8 : get_le(file, entry + 8, 4);
    return std::pair<size_t, size_t>{at + k * size, size};
  };
  const auto is_offsets = [&](size_t entry) {
    const uint32_t tag = get_le(file, entry, 2);
    return tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_TILEOFFSETS;
  };
  const auto is_counts = [&](size_t entry) {
    const uint32_t tag = get_le(file, entry, 2);
    return tag == TIFFTAG_STRIPBYTECOUNTS || tag == TIFFTAG_TILEBYTECOUNTS;
  };
  // An entry never starts at offset 0, so 0 means the tag was not found.
  size_t offsets = 0, counts = 0;
  each_entry([&](size_t e) {
    if (is_offsets(e)) offsets = e;
    if (is_counts(e)) counts = e;
  });
  if (offsets == 0 || counts == 0) fail("no strips or tiles");
  for (uint32_t k = 0; k < get_le(file, offsets + 4, 4); ++k) {
    const auto [at, size] = value_of(offsets, k);
    const auto [count_at, count_size] = value_of(counts, k);
    // The image data ends at the furthest end of any strip or tile, which is its offset plus its
    // byte count.
    data_end = std::max(data_end, get_le(file, at, size) + get_le(file, count_at, count_size));
  }
  if (data_end > ifd) fail("the directory is not after the image data");
  const uint32_t tail = uint32_t(file.size()) - data_end;
  // Offsets at or after data_end move to just after the header, and earlier ones shift by the
  // tail's size; for example, with data_end 1000 and a 1300-byte file, the directory goes from
  // 1000 to 8 and a strip from 8 to 308.
  const auto moved = [&](uint32_t x) { return x >= data_end ? x - data_end + 8 : x + tail; };
  // Offsets changed in place, then the two parts swapped.
  std::vector<uint8_t> f = file;
  // Reads always come from the original file, so remapped values in f are never remapped twice.
  each_entry([&](size_t e) {
    const uint32_t type = get_le(file, e + 2, 2);
    const uint32_t n = get_le(file, e + 4, 4);
    const uint32_t width = uint32_t(TIFFDataWidth(TIFFDataType(type)));
    if (is_offsets(e)) {
      for (uint32_t k = 0; k < n; ++k) {
        const auto [at, size] = value_of(e, k);
        put_le(f, at, size, moved(get_le(file, at, size)));
      }
    }
    // Every entry whose values lie outside it, including the strip or tile offsets, gets its
    // pointer remapped as well.
    if (uint64_t{n} * width > 4) put_le(f, e + 8, 4, moved(get_le(file, e + 8, 4)));
  });
  put_le(f, 4, 4, moved(ifd));
  // Moves the directory and its values, the tail, to just after the 8-byte header, ahead of the
  // image data.
  std::rotate(f.begin() + 8, f.begin() + data_end, f.end());
  return f;
}

}  // namespace iconmill::test
