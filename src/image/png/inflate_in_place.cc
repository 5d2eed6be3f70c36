#include "image/png/inflate_in_place.h"

#include <libdeflate.h>

#include <algorithm>
#include <string>

#include "image/png/chunks.h"

namespace iconmill::png {

namespace {

// Deflate packs at most 258 bytes into 2 bits: a match of the longest length
// at distance 1, both codes 1 bit long.
constexpr uint64_t max_deflate_ratio = 1032;

}  // namespace

uint64_t inflate_headroom(uint64_t inflated) { return inflated / 64 + (uint64_t{32} << 10); }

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
  const uint8_t* trailer = stream + 2 + used;
  if (verify_checksums && libdeflate_adler32(1, out, size) != read_be32(trailer)) {
    return damaged("PNG", "Adler-32 mismatch in the image data");
  }
  if (const size_t after = stream_size - 6 - used; after > 0) {
    return damaged("PNG",
                   std::to_string(after) + " bytes of image data after the end of the zlib stream");
  }
  return {};
}

error work_buffer::allocate(std::span<const uint8_t> start, uint64_t file_size, layout how) {
  uint64_t inflated = 0;
  header h;
  if (start.size() >= 33 && read_be32(start.data() + 8) == 13 &&
      read_be32(start.data() + 12) == chunk_type("IHDR") && !parse_ihdr(start.subspan(16, 13), h)) {
    if (!filtered_size(h, inflated)) inflated = 0;  // refused while walking the chunks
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
  const uint64_t size = how == layout::shared
                            ? std::max(inflated + 2 * inflate_headroom(inflated), file_size)
                            : inflated + inflate_headroom(inflated) + file_size;
  if (size > SIZE_MAX) return make_error(error_code::out_of_memory, "PNG: image data too large");
  memory_ = std::make_unique<scratch_buffer>(size_t(size));
  file_size_ = size_t(file_size);
  return {};
}

}  // namespace iconmill::png
