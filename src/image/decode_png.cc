// PNG through libspng. Every colour type and bit depth comes out as RGBA8
// with tRNS applied and no gamma correction; 16-bit samples are decoded as
// RGBA16 and rounded to 8 bits here, because spng's own RGBA8 conversion
// truncates them.

#include <spng.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "image/decoders.h"
#include "image/limits.h"

namespace iconmill {

namespace {

// Ancillary chunks (text, ICC profiles, EXIF) are held in memory by spng; these
// bound what one file can make it keep. No real image needs more.
constexpr size_t max_chunk_bytes = size_t{64} << 20;
constexpr size_t max_chunk_cache_bytes = size_t{64} << 20;

struct ctx_deleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using ctx_ptr = std::unique_ptr<spng_ctx, ctx_deleter>;

error spng_failure(int err) {
  std::string detail = std::string("PNG: ") + spng_strerror(err);
  if (err == SPNG_EMEM) return make_error(error_code::out_of_memory, std::move(detail));
  return make_error(error_code::damaged_image, std::move(detail));
}

uint32_t read_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The dimensions straight from the IHDR chunk, so that zero and oversized
// pictures are reported as such rather than as spng's generic "invalid
// width" or "exceeds user limits". Returns false when the file is too short
// or does not start with IHDR; spng then reports the problem itself.
bool peek_ihdr_size(std::span<const uint8_t> bytes, uint32_t& width, uint32_t& height) {
  // signature (8), chunk length (4), "IHDR" (4), width (4), height (4)
  if (bytes.size() < 24 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return false;
  width = read_be32(bytes.data() + 16);
  height = read_be32(bytes.data() + 20);
  return true;
}

// In place: sample i (16 bits, host order) becomes byte i. Reading runs ahead
// of writing, so no sample is overwritten before it is read.
void narrow_16_to_8(uint8_t* data, size_t samples) {
  for (size_t i = 0; i < samples; ++i) {
    uint16_t v;
    std::memcpy(&v, data + 2 * i, 2);
    data[i] = static_cast<uint8_t>((uint32_t{v} * 255 + 32767) / 65535);
  }
}

}  // namespace

error decode_png(std::span<const uint8_t> bytes, rgba_picture& out) {
  uint32_t peek_width = 0;
  uint32_t peek_height = 0;
  if (peek_ihdr_size(bytes, peek_width, peek_height)) {
    if (error e = check_dimensions(peek_width, peek_height)) return e;
  }

  ctx_ptr ctx(spng_ctx_new(0));
  if (!ctx) return make_error(error_code::out_of_memory, "PNG: cannot create a decoder");

  int err = spng_set_image_limits(ctx.get(), max_side, max_side);
  if (!err) err = spng_set_chunk_limits(ctx.get(), max_chunk_bytes, max_chunk_cache_bytes);
  // A bad checksum fails the file even in an ancillary chunk: a dropped tRNS
  // would silently change the pixels.
  if (!err) err = spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (!err) err = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  if (err) return spng_failure(err);

  spng_ihdr ihdr{};
  err = spng_get_ihdr(ctx.get(), &ihdr);
  if (err == SPNG_EUSER_WIDTH || err == SPNG_EUSER_HEIGHT) {
    return make_error(error_code::picture_too_large, std::string("PNG: ") + spng_strerror(err));
  }
  if (err) return spng_failure(err);
  if (error e = check_dimensions(ihdr.width, ihdr.height)) return e;

  const bool wide = ihdr.bit_depth == 16;
  const int fmt = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  const size_t pixel_count = size_t{ihdr.width} * ihdr.height;  // <= max_pixels
  const size_t expected_size = pixel_count * (wide ? 8 : 4);
  size_t decoded_size = 0;
  err = spng_decoded_image_size(ctx.get(), fmt, &decoded_size);
  if (err) return spng_failure(err);
  if (decoded_size != expected_size) {
    return make_error(error_code::damaged_image,
                      "PNG: unexpected decoded size " + std::to_string(decoded_size));
  }

  if (!wide) {
    if (error e = allocate_picture(ihdr.width, ihdr.height, out)) return e;
  } else {
    // The 16-bit image is decoded into the picture's own buffer and narrowed
    // in place, so the picture keeps twice the capacity it needs; shrinking it
    // would copy, and the copy would raise the peak further.
    try {
      out.pixels.assign(expected_size, 0);
    } catch (const std::bad_alloc&) {
      return make_error(error_code::out_of_memory,
                        std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height) +
                            " pixels at 16 bits per sample");
    }
    out.width = ihdr.width;
    out.height = ihdr.height;
  }

  // spng_decode_image() stops at the end of the image data; a file cut short
  // in or after it still fails, because the last IDAT's checksum, the zlib
  // stream's end or the next chunk header is then missing.
  err = spng_decode_image(ctx.get(), out.pixels.data(), out.pixels.size(), fmt, SPNG_DECODE_TRNS);
  if (err) {
    out = rgba_picture{};
    return spng_failure(err);
  }

  if (wide) {
    narrow_16_to_8(out.pixels.data(), pixel_count * 4);
    out.pixels.resize(pixel_count * 4);
  }
  return {};
}

}  // namespace iconmill
