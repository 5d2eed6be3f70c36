#include "image/png/inflate_in_place.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "image/limits.h"

namespace iconmill::png {

namespace {

// Deflate packs at most 258 bytes into 2 bits: a match of the longest length
// at distance 1, both codes 1 bit long.
constexpr uint64_t max_deflate_ratio = 1032;

// How far ahead of the inflater's output its input must start, beyond the
// difference in their sizes, when both share one buffer. The output gains
// on the input only where the rest of the stream is larger than what it
// inflates to: stored blocks (5 bytes in 65535) and badly coded Huffman
// blocks. Most encoders stay far below N / 64, but fixed-Huffman coding of
// noisy data gains about N / 20. A stream that gains more than this
// overwrites its own unread input, at least 32 KiB before its end, and the
// inflater goes on reading its own output as deflate data. That fails (bad
// data, the wrong amount of output, data left after the last block) but
// for the coincidence of the garbage decoding to exactly the size announced
// and ending on the stream's last byte; such a file is decoded again with
// the stream placed after the output's space. The fixed part covers the
// words that the inflater writes and reads ahead of its position.
uint64_t inflate_headroom(uint64_t inflated) { return inflated / 64 + (uint64_t{32} << 10); }

// Inflates the zlib stream into exactly `size` bytes at `out`. The stream
// may lie in the same buffer after `out` (see inflate_headroom). The zlib
// wrapper is read here rather than by libdeflate so that each fault gets its
// own words. Its Adler-32 is not compared: damage to the file is caught by
// the CRC of every chunk, IDAT's included, and the checksum would cost one
// more pass over all the inflated data, milliseconds for a large photo, to
// catch nothing more (libpng lets its callers skip it too, and web browsers
// do). Its four bytes must still be there.
error inflate_into(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t size) {
  // CMF, FLG, at least one byte of deflate data, and the Adler-32.
  if (stream_size < 7)
    return damaged("PNG", "image data ends early (a zlib stream of " + std::to_string(stream_size) +
                              " bytes)");
  const unsigned cmf = stream[0], flg = stream[1];
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0) {
    return damaged("PNG", "bad zlib header");
  }
  if (flg & 0x20) return damaged("PNG", "the zlib stream needs a preset dictionary");
  libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  if (!inflater) return make_error(error_code::out_of_memory, "PNG: cannot create an inflater");
  size_t used = 0;
  const libdeflate_result result = libdeflate_deflate_decompress_ex(
      inflater, stream + 2, stream_size - 6, out, size, &used, nullptr);
  libdeflate_free_decompressor(inflater);
  switch (result) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_SHORT_OUTPUT:
      return damaged("PNG", "image data ends early");
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return damaged("PNG", "more image data than the picture holds");
    default:
      return damaged("PNG", "bad deflate data");
  }
  if (const size_t after = stream_size - 6 - used; after > 0) {
    return damaged("PNG",
                   std::to_string(after) + " bytes of image data after the end of the zlib stream");
  }
  return {};
}

// Moves the contents of the IDAT chunks together, front to back, over the
// chunk headers and CRCs between them: each lands at or before where it
// was, so nothing unread is overwritten. The chunks were read once already:
// complete, intact. Returns where the stream starts.
uint8_t* gather_image_data(std::span<uint8_t> file, const image_data& idat) {
  uint8_t* const stream = file.data() + idat.first + 8;
  if (idat.chunks > 1) {
    chunk_reader reader(file);
    reader.seek(idat.first);
    uint8_t* at = stream;
    for (uint64_t k = 0; k < idat.chunks; ++k) {
      chunk ch;
      bool at_end = false;
      (void)reader.next(ch, at_end, false);
      if (!ch.data.empty()) std::memmove(at, ch.data.data(), ch.data.size());
      at += ch.data.size();
    }
  }
  return stream;
}

// Where the stream is inflated from. The inflater's output runs from the
// front of the buffer towards the stream; the stream goes to the very end
// when it does not start far enough ahead (the buffer is sized so that there
// it always does).
uint8_t* place_stream(const work_buffer& buffer, uint8_t* stream, size_t stream_size,
                      uint64_t inflated_size) {
  uint8_t* const base = buffer.data();
  const uint64_t needed_lead = inflated_size + inflate_headroom(inflated_size);
  if (uint64_t(stream - base) + stream_size >= needed_lead) return stream;
  uint8_t* end_place = base + buffer.size() - stream_size;
  std::memmove(end_place, stream, stream_size);
  return end_place;
}

}  // namespace

error announced_image_data(std::span<const uint8_t> start, uint64_t file_size, header& h,
                           uint64_t& inflated) {
  inflated = 0;
  if (start.size() >= 33 && read_be32(start.data() + 8) == 13 &&
      read_be32(start.data() + 12) == chunk_type("IHDR") && !parse_ihdr(start.subspan(16, 13), h)) {
    if (!filtered_size(h, inflated)) inflated = 0;  // refused while walking the chunks
  } else {
    h = header{};
  }
  // A picture needing more image data than the whole file could inflate
  // to is refused before anything is allocated for it, however large its
  // header says it is.
  if (inflated > max_deflate_ratio * file_size + 1024) {
    return damaged("PNG", std::to_string(h.width) + "x" + std::to_string(h.height) +
                              " pixels need " + std::to_string(inflated) +
                              " bytes of image data, more than a file of " +
                              std::to_string(file_size) + " bytes can hold");
  }
  return {};
}

error work_buffer::allocate(std::span<const uint8_t> start, uint64_t file_size, layout how,
                            uint64_t also_held) {
  uint64_t inflated = 0;
  header h;
  if (error e = announced_image_data(start, file_size, h, inflated)) return e;
  const uint64_t size = how == layout::shared
                            ? std::max(inflated + 2 * inflate_headroom(inflated), file_size)
                            : inflated + inflate_headroom(inflated) + file_size;
  if (size > SIZE_MAX) return make_error(error_code::out_of_memory, "PNG: image data too large");
  if (h.width != 0) {
    if (error e = check_held(h.width, h.height, add_held(size, also_held))) {
      e.detail = "PNG: " + e.detail;
      return e;
    }
  }
  memory_ = std::make_unique<scratch_buffer>(size_t(size));
  held_ = std::make_unique<held_elsewhere>(size);
  file_size_ = size_t(file_size);
  return {};
}

error inflate_image_data(const work_buffer& buffer, const image_data& idat, uint64_t inflated_size,
                         bool& overrun) {
  uint8_t* const base = buffer.data();
  const size_t stream_size = size_t(idat.size);
  uint8_t* const stream =
      place_stream(buffer, gather_image_data(buffer.file(), idat), stream_size, inflated_size);
  error e = inflate_into(stream, stream_size, base, size_t(inflated_size));
  overrun = e && stream < base + inflated_size;
  return e;
}

}  // namespace iconmill::png
