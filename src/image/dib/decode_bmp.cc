// BMP decoder of our own: BITMAPFILEHEADER, then a DIB header of any size
// Windows or OS/2 wrote (see dib.h), whose pixels are unpacked by the dib::
// routines that icon entries use too.
//
// Read: 1, 4 and 8 bits through a palette (biClrUsed entries, 2^bits when
// it is 0; an index past it is damage), 16 bits 5-5-5, 24 bits, 32 bits, 16-
// and 32-bit bit fields with masks of any width (from the header or after a
// 40-byte one; a mask that is not one run of bits, masks that overlap and a
// mask past the pixel's bits are refused), RLE8 and RLE4. Rows bottom-up, or
// top-down for a negative height (not with RLE). Alpha comes only from an
// alpha mask (BI_BITFIELDS with a header of 56 bytes or more, or
// BI_ALPHABITFIELDS), and only when some pixel has its field non-zero, as
// browsers take it; else the picture is opaque. The fourth byte of a 32-bit
// BI_RGB pixel is ignored, as Windows' own BMP codec, browsers and Pillow
// ignore it (an icon's 32-bit entry, by contrast, keeps it as alpha).
// RLE pixels that a delta, an early end of line or an early end of bitmap
// skip are transparent black, as browsers show them; runs past the end of a
// row are clipped. Embedded JPEG and PNG (BI_JPEG, BI_PNG) and OS/2's
// Huffman and RLE24 codings are refused as unsupported.
//
// Memory: an uncompressed picture is streamed, one RGBA row at a time, from
// its last stored row for a bottom-up file, its stored rows read a band at a
// time (input_source: in place for a file in memory, else into one buffer);
// RLE data is taken whole and decoded into a whole picture, since its deltas
// move about it. Before anything is allocated, a file too short for its
// uncompressed rows is refused, and so is RLE data too short to fill the
// picture: a byte pair writes at most 255 pixels.

#include "image/dib/decode_bmp.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "image/byte_reader.h"
#include "image/dib/dib.h"
#include "image/limits.h"
#include "image/picture.h"
#include "image/sys/file_io_source.h"

namespace iconmill {

namespace {

error bmp_damaged(const std::string& what) { return damaged("BMP", what); }

error bmp_unsupported(const std::string& what) {
  return make_error(error_code::unsupported_image, "BMP: " + what);
}

// The dib:: routines' errors, with the format's name put first.
error with_name(error e) {
  e.detail = "BMP: " + e.detail;
  return e;
}

std::string size_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height) + " pixels";
}

// Decodes RLE8 or RLE4 data into `picture` (allocated, transparent black),
// whose bottom row the data starts with.
error decode_rle(std::span<const uint8_t> data, bool rle4, const dib::pixel_format& format,
                 rgba_picture& picture) {
  const uint32_t width = picture.width;
  const uint32_t height = picture.height;
  const size_t n = data.size();
  size_t i = 0;
  uint64_t x = 0;          // past the row's end after a run that was clipped
  uint64_t y = 0;          // counted from the bottom
  uint8_t* row = nullptr;  // row y's pixels; null above the top
  const auto place_row = [&] {
    row = y < height ? picture.pixels.data() + size_t(height - 1 - y) * width * 4 : nullptr;
  };
  place_row();
  // Colours pixel x of row y; false for an index past the palette.
  const auto put = [&](uint32_t index) {
    if (index >= format.palette_size) return false;
    std::copy_n(format.palette[index].data(), 4, row + x * 4);
    return true;
  };
  const auto bad_index = [&](uint32_t index) {
    return bmp_damaged(dib::bad_index_text(int(index), format.palette_size));
  };
  while (y < height) {
    if (n - i < 2) return bmp_damaged("the RLE data ends before its end-of-bitmap marker");
    const uint32_t count = data[i];
    const uint32_t value = data[i + 1];
    i += 2;
    if (count > 0) {
      // A run of one index, or of two alternating ones for RLE4.
      const uint32_t inside = x < width ? uint32_t(std::min<uint64_t>(count, width - x)) : 0;
      const uint32_t pair[2] = {rle4 ? value >> 4 : value, rle4 ? value & 15 : value};
      for (uint32_t k = 0; k < inside; ++k, ++x) {
        if (!put(pair[k & 1])) return bad_index(pair[k & 1]);
      }
      x += count - inside;
      continue;
    }
    switch (value) {
      case 0:  // end of line
        x = 0;
        ++y;
        place_row();
        break;
      case 1:  // end of bitmap
        return {};
      case 2:  // delta: right and up
        if (n - i < 2) return bmp_damaged("the RLE data ends before its end-of-bitmap marker");
        x += data[i];
        y += data[i + 1];
        i += 2;
        place_row();
        break;
      default: {  // an absolute run of `value` indices, padded to 16 bits
        const size_t bytes = rle4 ? (value + 1) / 2 : value;
        if (n - i < bytes) return bmp_damaged("the RLE data ends inside an absolute run");
        const uint8_t* run = data.data() + i;
        i += std::min(n - i, (bytes + 1) / 2 * 2);
        const uint32_t inside = x < width ? uint32_t(std::min<uint64_t>(value, width - x)) : 0;
        for (uint32_t k = 0; k < inside; ++k, ++x) {
          const uint32_t index = rle4 ? (run[k / 2] >> (k % 2 == 0 ? 4 : 0)) & 15 : run[k];
          if (!put(index)) return bad_index(index);
        }
        x += value - inside;
        break;
      }
    }
  }
  return {};
}

// What the headers and the palette can take at most: the file header, the
// largest DIB header read (124 bytes; a 40-byte one has at most 16 bytes of
// masks after it) and 256 palette entries of 4 bytes.
constexpr size_t most_header_bytes = 14 + 124 + 256 * 4;

// Reads `in`, its stored rows as many at once as fit in `band_bytes`, and at
// least one.
error decode(const input_source& in, size_t band_bytes, row_sink& out) {
  const uint64_t file_size = in.size();
  if (file_size < 14) return bmp_damaged("the file is cut short inside its file header");
  // The headers and the palette; the rest of the file is read where it is
  // needed. Where the file is longer than these can be, the header's own
  // checks of its length find all they look for within them.
  std::vector<uint8_t> head_buffer;
  const uint8_t* head = nullptr;
  const size_t head_size = size_t(std::min<uint64_t>(file_size, most_header_bytes));
  if (error e = in.view(0, head_size, head_buffer, head)) return e;
  const std::span<const uint8_t> bytes(head, head_size);
  const uint64_t offset = read_le32(bytes.data() + 10);
  dib::header h;
  if (error e = dib::read_header(bytes.subspan(14), true, h)) return with_name(std::move(e));

  const bool os2_coding = h.os2 && (h.compression == 3 || h.compression == 4);
  if (os2_coding && h.compression == 3)
    return bmp_unsupported("OS/2 Huffman-coded pixels are not read");
  if (os2_coding) return bmp_unsupported("OS/2 RLE24-coded pixels are not read");
  bool rle = false;
  switch (h.compression) {
    case dib::bi_rgb:
      break;
    case dib::bi_rle8:
    case dib::bi_rle4: {
      rle = true;
      const uint32_t bits = h.compression == dib::bi_rle8 ? 8 : 4;
      if (h.bits != bits) {
        return bmp_damaged("RLE" + std::to_string(bits) + " compression at " +
                           std::to_string(h.bits) + " bits a pixel");
      }
      break;
    }
    case dib::bi_bitfields:
    case dib::bi_alphabitfields:
      if (h.bits != 16 && h.bits != 32) {
        return bmp_damaged("bit fields at " + std::to_string(h.bits) + " bits a pixel");
      }
      break;
    case dib::bi_jpeg:
      return bmp_unsupported("the pixels are a JPEG file inside the BMP, which is not read");
    case dib::bi_png:
      return bmp_unsupported("the pixels are a PNG file inside the BMP, which is not read");
    default:
      return bmp_damaged("unknown compression " + std::to_string(h.compression));
  }
  if (error e = dib::check_depth(h.bits)) return with_name(std::move(e));
  if (h.width < 0) return bmp_damaged("the width is negative (" + std::to_string(h.width) + ")");
  const bool top_down = h.height < 0;
  if (top_down && rle) {
    return bmp_damaged("a top-down bitmap (negative height) cannot be RLE-compressed");
  }
  const uint64_t rows = top_down ? uint64_t(-int64_t{h.height}) : uint64_t(h.height);
  if (error e = check_dimensions(uint64_t(h.width), rows)) return e;
  const uint32_t width = uint32_t(h.width);
  const uint32_t height = uint32_t(rows);

  const uint64_t headers_end = 14 + uint64_t{h.end};
  if (offset < headers_end) {
    return bmp_damaged("the pixel data offset " + std::to_string(offset) +
                       " lies inside the headers, which end at " + std::to_string(headers_end));
  }
  if (offset > file_size) {
    return bmp_damaged("the pixel data offset " + std::to_string(offset) +
                       " lies past the end of the file (" + std::to_string(file_size) + " bytes)");
  }
  const uint64_t data_size = file_size - offset;

  dib::pixel_format format;
  if (h.bits <= 8) {
    // The palette follows the headers; entries that would reach into the
    // pixel data are not there.
    const uint64_t full = uint64_t{1} << h.bits;
    const uint64_t entry_bytes = h.core ? 3 : 4;
    const uint64_t room = (offset - headers_end) / entry_bytes;
    const uint64_t declared = h.colours_used != 0 ? h.colours_used : full;
    // Within `bytes`: the palette lies before the offset, inside the file,
    // and its at most 256 entries end within most_header_bytes.
    const size_t count = size_t(std::min({declared, full, room}));
    dib::set_indexed(format, width, h.bits, bytes.data() + headers_end, count, size_t(entry_bytes));
  } else if (error e = dib::set_direct(format, width, h, dib::fourth_byte::ignored)) {
    return with_name(std::move(e));
  }

  if (rle) {
    const uint64_t most = uint64_t{data_size / 2} * 255;
    if (uint64_t{width} * height > most) {
      return bmp_damaged(size_text(width, height) + " cannot come from " +
                         std::to_string(data_size) +
                         " bytes of RLE data, whose byte pairs fill at most 255 pixels each");
    }
    // The RLE data is held with the picture: read into memory here, where
    // the file is not there already.
    const held_elsewhere data_held(in.in_memory() ? 0 : data_size);
    rgba_picture picture;
    if (error e = allocate_picture(width, height, picture)) return e;
    std::vector<uint8_t> data_buffer;
    const uint8_t* data = nullptr;
    if (error e = in.view(offset, size_t(data_size), data_buffer, data)) return e;
    if (error e =
            decode_rle({data, size_t(data_size)}, h.compression == dib::bi_rle4, format, picture)) {
      return e;
    }
    return deliver_picture(picture, out);
  }

  const uint64_t stride = dib::row_bytes(width, h.bits);
  const uint64_t need = stride * height;
  if (need > data_size) {
    return bmp_damaged(size_text(width, height) + " at " + std::to_string(h.bits) + " bits need " +
                       std::to_string(need) + " bytes of pixel data, more than the " +
                       std::to_string(data_size) + " bytes after its offset " +
                       std::to_string(offset));
  }

  // Stored rows [first, first + count) come as one band; bands run the way
  // the picture's rows do, from its top.
  const uint32_t band_rows = uint32_t(std::clamp<uint64_t>(band_bytes / stride, 1, height));
  std::vector<uint8_t> band_buffer;
  const auto band_at = [&](uint32_t index, uint32_t& first, uint32_t& count,
                           const uint8_t*& stored_rows) -> error {
    const uint32_t top = index * band_rows;
    count = std::min(band_rows, height - top);
    first = top_down ? top : height - top - count;
    return in.view(offset + first * stride, size_t(count * stride), band_buffer, stored_rows);
  };
  const uint32_t bands = (height + band_rows - 1) / band_rows;

  if (error e = check_held(width, height,
                           add_held(uint64_t{width} * 4, in.in_memory() ? 0 : band_rows * stride)))
    return e;
  if (format.alpha) {
    bool any = false;
    for (uint32_t b = 0; b < bands && !any; ++b) {
      uint32_t first = 0, count = 0;
      const uint8_t* band = nullptr;
      if (error e = band_at(b, first, count, band)) return e;
      any = dib::any_alpha(format, band, size_t(stride), count);
    }
    format.alpha = any;
  }

  std::vector<uint8_t> rgba(size_t{width} * 4);
  if (error e = out.begin(width, height)) return e;
  for (uint32_t b = 0; b < bands; ++b) {
    uint32_t first = 0, count = 0;
    const uint8_t* band = nullptr;
    if (error e = band_at(b, first, count, band)) return e;
    for (uint32_t r = 0; r < count; ++r) {
      const uint32_t stored = top_down ? r : count - 1 - r;
      const int bad = dib::unpack_row(format, band + stored * stride, rgba.data());
      if (bad >= 0) return bmp_damaged(dib::bad_index_text(bad, format.palette_size));
      out.row(rgba.data());
    }
  }
  return {};
}

}  // namespace

error decode_bmp(std::span<const uint8_t> bytes, row_sink& out) {
  return decode(input_source(bytes), SIZE_MAX, out);
}

error decode_bmp_file(input_file& file, std::span<const uint8_t>, row_sink& out) {
  return decode(input_source(file), file_band_bytes, out);
}

error decode_bmp_in_bands(std::span<const uint8_t> bytes, size_t band_bytes, row_sink& out) {
  return decode(input_source(bytes), band_bytes, out);
}

}  // namespace iconmill
