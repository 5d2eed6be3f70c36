// GIF through giflib's record-level API. Only the records up to the end of
// the first image are read, so an animation costs no more than its first
// frame. That frame is drawn at its offset on a canvas of the logical screen
// size which starts fully transparent; disposal and the background colour
// only matter for later frames. Only the frame's part on the canvas is held;
// the canvas is handed on a row at a time.

#include "image/gif/decode_gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/limits.h"
#include "image/picture.h"

namespace iconmill {

namespace {

struct memory_reader {
  const uint8_t* data;
  size_t size;
  size_t position;
};

// giflib treats a short count as a read failure, which is how a truncated
// file surfaces.
int read_memory(GifFileType* gif, GifByteType* buffer, int length) {
  auto* r = static_cast<memory_reader*>(gif->UserData);
  if (length <= 0) return 0;
  const size_t n = std::min(static_cast<size_t>(length), r->size - r->position);
  std::memcpy(buffer, r->data + r->position, n);
  r->position += n;
  return static_cast<int>(n);
}

struct gif_closer {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using gif_ptr = std::unique_ptr<GifFileType, gif_closer>;

error gif_failure(int code) {
  const char* words = GifErrorString(code);
  std::string detail = "GIF: ";
  // giflib reads through our callback, which fails only at the end of the
  // data; its own words speak of a file it was never given.
  if (code == D_GIF_ERR_READ_FAILED) {
    detail += "the file is cut short";
  } else if (words) {
    detail += words;
  } else {
    detail += "error " + std::to_string(code);
  }
  if (code == D_GIF_ERR_NOT_ENOUGH_MEM) {
    return make_error(error_code::out_of_memory, std::move(detail));
  }
  return make_error(error_code::damaged_image, std::move(detail));
}

// Row of the frame stored at position `i` of the file; interlaced frames store
// every 8th row from 0, then every 8th from 4, every 4th from 2, every 2nd
// from 1.
uint32_t frame_row(uint32_t i, uint32_t height, bool interlaced) {
  if (!interlaced) return i;
  const uint32_t pass1 = (height + 7) / 8;
  const uint32_t pass2 = (height + 3) / 8;
  const uint32_t pass3 = (height + 1) / 4;
  if (i < pass1) return i * 8;
  i -= pass1;
  if (i < pass2) return 4 + i * 8;
  i -= pass2;
  if (i < pass3) return 2 + i * 4;
  i -= pass3;
  return 1 + i * 2;
}

// An LZW code stands for at most 4096 pixels (the table's size) and takes
// at least 2 bits.
constexpr uint64_t max_lzw_pixels_per_byte = 4096 * 8 / 2;

// The first frame: the part of it that lies on the canvas, as RGBA with
// transparency, and where it lies.
struct first_frame {
  uint32_t canvas_width = 0, canvas_height = 0;
  uint32_t left = 0, top = 0;  // of the visible part, on the canvas
  rgba_picture visible;        // empty when nothing of the frame is on the canvas
};

// Called with the image descriptor record next in the stream.
error read_first_frame(GifFileType* gif, int transparent_index, size_t file_size,
                       first_frame& out) {
  if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_failure(gif->Error);
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!map || !map->Colors || map->ColorCount <= 0) return damaged("GIF", "no colour map");

  // The descriptor's fields are 16-bit, so none of these sums overflow.
  const auto left = static_cast<uint32_t>(frame.Left);
  const auto top = static_cast<uint32_t>(frame.Top);
  const auto width = static_cast<uint32_t>(frame.Width);
  const auto height = static_cast<uint32_t>(frame.Height);
  // Some writers leave the screen size at zero; the frame then defines it.
  const uint32_t canvas_width = gif->SWidth > 0 ? static_cast<uint32_t>(gif->SWidth) : left + width;
  const uint32_t canvas_height =
      gif->SHeight > 0 ? static_cast<uint32_t>(gif->SHeight) : top + height;
  // The canvas costs only time (its rows are made as they are handed on),
  // the frame memory: that is held to what the file's data can fill.
  if (error e = check_dimensions(canvas_width, canvas_height)) return e;
  out.canvas_width = canvas_width;
  out.canvas_height = canvas_height;
  if (width == 0 || height == 0) return {};
  // Decoding time follows the frame, not the canvas, so the frame is held to
  // the same bound on work.
  if (uint64_t{width} * height > max_area) {
    return make_error(
        error_code::picture_too_large,
        "GIF: first frame of " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
  }
  if (uint64_t{width} * height > max_lzw_pixels_per_byte * file_size) {
    return damaged("GIF", "first frame of " + std::to_string(width) + "x" + std::to_string(height) +
                              " pixels, more than a file of " + std::to_string(file_size) +
                              " bytes can hold");
  }
  const uint32_t shown_width = left < canvas_width ? std::min(width, canvas_width - left) : 0;
  const uint32_t shown_height = top < canvas_height ? std::min(height, canvas_height - top) : 0;
  if (shown_width == 0 || shown_height == 0) return {};
  // Held: the frame's visible part, a line of its indices and a row of the
  // canvas (decode_gif); giflib's decoder state is a few dozen KiB.
  const uint64_t held = uint64_t{shown_width} * shown_height * 4 + width +
                        uint64_t{canvas_width} * 4 + (uint64_t{64} << 10);
  if (error e = check_held(canvas_width, canvas_height, held)) {
    e.detail = "GIF: " + e.detail;
    return e;
  }
  out.left = left;
  out.top = top;
  if (error e = allocate_picture(shown_width, shown_height, out.visible)) return e;

  std::vector<GifPixelType> line(width);
  const bool interlaced = frame.Interlace;
  const auto colour_count = static_cast<unsigned>(map->ColorCount);
  for (uint32_t i = 0; i < height; ++i) {
    const uint32_t y = frame_row(i, height, interlaced);
    // Rows come top-down unless interlaced: nothing further can be visible.
    if (!interlaced && y >= shown_height) break;
    if (DGifGetLine(gif, line.data(), static_cast<int>(width)) == GIF_ERROR) {
      return gif_failure(gif->Error);
    }
    if (y >= shown_height) continue;
    uint8_t* row = out.visible.pixels.data() + size_t{y} * shown_width * 4;
    for (uint32_t x = 0; x < shown_width; ++x) {
      const unsigned index = line[x];
      if (static_cast<int>(index) == transparent_index) continue;
      if (index >= colour_count) {
        return damaged("GIF", "colour index out of range");
      }
      const GifColorType& c = map->Colors[index];
      uint8_t* px = row + size_t{x} * 4;
      px[0] = c.Red;
      px[1] = c.Green;
      px[2] = c.Blue;
      px[3] = 255;
    }
  }
  return {};
}

error read_gif(std::span<const uint8_t> bytes, first_frame& out) {
  memory_reader reader{bytes.data(), bytes.size(), 0};
  int open_error = 0;
  gif_ptr gif(DGifOpen(&reader, read_memory, &open_error));
  if (!gif) return gif_failure(open_error);

  // A Graphics Control Extension applies to the next graphic, be it an image
  // or a plain-text block.
  int transparent_index = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return gif_failure(gif->Error);
    switch (type) {
      case IMAGE_DESC_RECORD_TYPE:
        return read_first_frame(gif.get(), transparent_index, bytes.size(), out);
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
          return gif_failure(gif->Error);
        }
        if (code == GRAPHICS_EXT_FUNC_CODE) {
          // block[0] is the length; then flags, delay (2 bytes), index.
          transparent_index = block && block[0] >= 4 && (block[1] & 0x01) ? block[4] : -1;
        } else if (code == PLAINTEXT_EXT_FUNC_CODE) {
          transparent_index = -1;
        }
        while (block) {
          if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
            return gif_failure(gif->Error);
          }
        }
        break;
      }
      case TERMINATE_RECORD_TYPE:
        return damaged("GIF", "no image in the file");
      default:
        return damaged("GIF", "unexpected record");
    }
  }
}

}  // namespace

error decode_gif(std::span<const uint8_t> bytes, row_sink& out) {
  first_frame frame;
  if (error e = read_gif(bytes, frame)) return e;
  // The canvas, row by row: transparent, with the frame's visible part.
  std::vector<uint8_t> row(size_t{frame.canvas_width} * 4);
  if (error e = out.begin(frame.canvas_width, frame.canvas_height)) return e;
  const rgba_picture& v = frame.visible;
  for (uint32_t y = 0; y < frame.canvas_height; ++y) {
    const bool crossed = !v.pixels.empty() && y >= frame.top && y - frame.top < v.height;
    if (crossed) {
      std::memcpy(row.data() + size_t{frame.left} * 4,
                  v.pixels.data() + size_t{y - frame.top} * v.width * 4, size_t{v.width} * 4);
    }
    out.row(row.data());
    if (crossed) std::memset(row.data() + size_t{frame.left} * 4, 0, size_t{v.width} * 4);
  }
  return {};
}

}  // namespace iconmill
