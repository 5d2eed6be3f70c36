// PNG through libspng. Every colour type and bit depth comes out as RGBA8
// with tRNS applied and no gamma correction. 16-bit samples are decoded as
// RGBA16 and rounded to 8 bits here, because spng's own RGBA8 conversion
// truncates them; palette images are expanded here too (decode_indexed).

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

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
  if (err == SPNG_IO_EOF || err == SPNG_EOF) {
    detail = "PNG: the file is cut short (end of stream)";
  }
  if (err == SPNG_EMEM) return make_error(error_code::out_of_memory, std::move(detail));
  return make_error(error_code::damaged_image, std::move(detail));
}

uint32_t read_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

enum class ihdr_state { unreadable, intact, bad_checksum };

// Reads the dimensions straight from the IHDR chunk, so that zero and
// oversized pictures are reported as such rather than as spng's generic
// "invalid width" or "exceeds user limits". spng compares the dimensions
// with its limits before it checks the chunk's CRC, so the CRC is checked
// here first. `unreadable`: the file does not start with an IHDR of the right
// length, which spng then reports itself.
ihdr_state peek_ihdr(std::span<const uint8_t> bytes, uint32_t& width, uint32_t& height) {
  // signature (8), length (4), "IHDR" (4), data (13), CRC of type and data (4)
  if (bytes.size() < 33 || read_be32(bytes.data() + 8) != 13 ||
      std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    return ihdr_state::unreadable;
  }
  if (crc32(0, bytes.data() + 12, 17) != read_be32(bytes.data() + 29)) {
    return ihdr_state::bad_checksum;
  }
  width = read_be32(bytes.data() + 16);
  height = read_be32(bytes.data() + 20);
  return ihdr_state::intact;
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

// The whole IEND chunk: length 0, type, CRC.
constexpr uint8_t iend_chunk[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// Decodes the image data, then reads the remaining chunks up to IEND:
// spng_decode_image() alone stops once the pixels are complete and so would
// accept a file cut after them, even one missing the last IDAT's checksum.
// spng reads no further than IEND's type, so the last check, that the file
// holds the complete IEND chunk, catches a file cut inside its checksum.
error decode_to_end(spng_ctx* ctx, std::span<const uint8_t> file, void* target, size_t size,
                    int fmt, int flags) {
  int err = spng_decode_image(ctx, target, size, fmt, flags);
  if (!err) err = spng_decode_chunks(ctx);
  if (err) return spng_failure(err);
  if (std::find_end(file.begin(), file.end(), std::begin(iend_chunk), std::end(iend_chunk)) ==
      file.end()) {
    return make_error(error_code::damaged_image, "PNG: IEND chunk cut short or damaged");
  }
  return {};
}

error unexpected_size(size_t decoded_size) {
  return make_error(error_code::damaged_image,
                    "PNG: unexpected decoded size " + std::to_string(decoded_size));
}

// Palette images are decoded to their indices and expanded here, because
// spng maps an index beyond the palette to opaque black without complaint.
error decode_indexed(spng_ctx* ctx, std::span<const uint8_t> file, const spng_ihdr& ihdr,
                     rgba_picture& out) {
  spng_plte plte{};
  int err = spng_get_plte(ctx, &plte);
  if (err) return spng_failure(err);
  spng_trns trns{};
  err = spng_get_trns(ctx, &trns);
  if (err == SPNG_ECHUNKAVAIL) {
    trns.n_type3_entries = 0;
  } else if (err) {
    return spng_failure(err);
  }

  const unsigned depth = ihdr.bit_depth;  // 1, 2, 4 or 8, as spng has checked
  const size_t row_bytes = (size_t{ihdr.width} * depth + 7) / 8;
  size_t decoded_size = 0;
  err = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &decoded_size);
  if (err) return spng_failure(err);
  if (decoded_size != row_bytes * ihdr.height) return unexpected_size(decoded_size);

  if (error e = allocate_picture(ihdr.width, ihdr.height, out)) return e;
  std::vector<uint8_t> indices;
  try {
    indices.resize(decoded_size);
  } catch (const std::bad_alloc&) {
    out = rgba_picture{};
    return make_error(error_code::out_of_memory, "PNG: palette indices");
  }
  if (error e = decode_to_end(ctx, file, indices.data(), indices.size(), SPNG_FMT_PNG, 0)) {
    out = rgba_picture{};
    return e;
  }

  uint8_t* px = out.pixels.data();
  const unsigned mask = (1u << depth) - 1;
  for (uint32_t y = 0; y < ihdr.height; ++y) {
    const uint8_t* row = indices.data() + y * row_bytes;
    for (uint32_t x = 0; x < ihdr.width; ++x, px += 4) {
      // Packed most significant bits first.
      const size_t bit = size_t{x} * depth;
      const unsigned index = (row[bit / 8] >> (8 - depth - bit % 8)) & mask;
      if (index >= plte.n_entries) {
        out = rgba_picture{};
        return make_error(error_code::damaged_image,
                          "PNG: palette index " + std::to_string(index) + " out of range");
      }
      const spng_plte_entry& entry = plte.entries[index];
      px[0] = entry.red;
      px[1] = entry.green;
      px[2] = entry.blue;
      px[3] = index < trns.n_type3_entries ? trns.type3_alpha[index] : 255;
    }
  }
  return {};
}

}  // namespace

error decode_png(std::span<const uint8_t> bytes, rgba_picture& out) {
  uint32_t peek_width = 0;
  uint32_t peek_height = 0;
  switch (peek_ihdr(bytes, peek_width, peek_height)) {
    case ihdr_state::intact:
      if (error e = check_dimensions(peek_width, peek_height)) return e;
      break;
    case ihdr_state::bad_checksum:
      return spng_failure(SPNG_ECHUNK_CRC);
    case ihdr_state::unreadable:
      break;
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

  if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED)
    return decode_indexed(ctx.get(), bytes, ihdr, out);

  const bool wide = ihdr.bit_depth == 16;
  const int fmt = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  const size_t pixel_count = size_t{ihdr.width} * ihdr.height;  // <= max_pixels
  const size_t expected_size = pixel_count * (wide ? 8 : 4);
  size_t decoded_size = 0;
  err = spng_decoded_image_size(ctx.get(), fmt, &decoded_size);
  if (err) return spng_failure(err);
  if (decoded_size != expected_size) return unexpected_size(decoded_size);

  if (!wide) {
    if (error e = allocate_picture(ihdr.width, ihdr.height, out)) return e;
  } else {
    // The 16-bit image is decoded into the picture's own buffer and narrowed
    // in place, so the picture keeps twice the capacity it needs; shrinking it
    // would copy, and the copy would raise the peak further.
    try {
      out.pixels.assign(expected_size, 0);
    } catch (const std::bad_alloc&) {
      return make_error(error_code::out_of_memory, std::to_string(ihdr.width) + "x" +
                                                       std::to_string(ihdr.height) +
                                                       " pixels at 16 bits per sample");
    }
    out.width = ihdr.width;
    out.height = ihdr.height;
  }

  if (error e = decode_to_end(ctx.get(), bytes, out.pixels.data(), out.pixels.size(), fmt,
                              SPNG_DECODE_TRNS)) {
    out = rgba_picture{};
    return e;
  }
  if (wide) {
    narrow_16_to_8(out.pixels.data(), pixel_count * 4);
    out.pixels.resize(pixel_count * 4);
  }
  return {};
}

}  // namespace iconmill
