// Our PNG decoder against libspng on arbitrary bytes: whenever both decode a
// file, they must give the same RGBA8 pixels (16-bit samples rounded alike).
// Either may refuse a file the other reads (ours refuses some damage that
// libspng lets pass); that is not checked here. Files with a grey key colour
// whose unused high bits are set are skipped: ours masks them off as the
// format requires, libspng does not. Pictures over a megapixel
// are skipped to keep the runs fast; their decoding is the same code.

#include <spng.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/decode/decode_image.h"

namespace {

constexpr uint32_t max_pixels = 1u << 20;

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool has_stray_grey_key_bits(const uint8_t* data, size_t size) {
  int depth = 0, colour = -1;
  for (size_t pos = 8; pos + 12 <= size;) {
    const uint32_t length = be32(data + pos);
    if (length > size - pos - 12) return false;
    const uint8_t* body = data + pos + 8;
    if (std::memcmp(data + pos + 4, "IHDR", 4) == 0 && length >= 13) {
      depth = body[8];
      colour = body[9];
    } else if (std::memcmp(data + pos + 4, "tRNS", 4) == 0 && colour == 0 && length >= 2 &&
               depth < 16) {
      return (uint32_t{body[0]} << 8 | body[1]) >> depth != 0;
    }
    pos += size_t{length} + 12;
  }
  return false;
}

struct spng_result {
  bool ok = false;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// Our decoder never compares the zlib stream's Adler-32, so neither does
// libspng: files that differ only there are compared too. Fuzzing builds of
// ours do not verify the chunks' CRCs either; nor does libspng then.
constexpr int context_flags = SPNG_CTX_IGNORE_ADLER32;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr int crc_action = SPNG_CRC_USE;
#else
constexpr int crc_action = SPNG_CRC_ERROR;
#endif

spng_result decode_spng(const uint8_t* data, size_t size) {
  spng_result r;
  spng_ctx* ctx = spng_ctx_new(context_flags);
  if (!ctx) return r;
  spng_ihdr ihdr{};
  int err = spng_set_crc_action(ctx, crc_action, crc_action);
  if (!err) err = spng_set_png_buffer(ctx, data, size);
  if (!err) err = spng_get_ihdr(ctx, &ihdr);
  if (!err && uint64_t{ihdr.width} * ihdr.height > max_pixels) err = 1;
  const bool wide = ihdr.bit_depth == 16;
  const int fmt = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  size_t bytes = 0;
  if (!err) err = spng_decoded_image_size(ctx, fmt, &bytes);
  if (!err) {
    r.pixels.resize(bytes);
    err = spng_decode_image(ctx, r.pixels.data(), bytes, fmt, SPNG_DECODE_TRNS);
  }
  if (!err) err = spng_decode_chunks(ctx);
  spng_ctx_free(ctx);
  if (err) return r;
  if (wide) {
    std::vector<uint8_t> narrow(bytes / 2);
    for (size_t i = 0; i < narrow.size(); ++i) {
      uint16_t v;
      std::memcpy(&v, &r.pixels[2 * i], 2);  // host order
      narrow[i] = static_cast<uint8_t>((uint32_t{v} * 255 + 32767) / 65535);
    }
    r.pixels = std::move(narrow);
  }
  r.ok = true;
  r.width = ihdr.width;
  r.height = ihdr.height;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0) return 0;
  if (has_stray_grey_key_bits(data, size)) return 0;
  const spng_result theirs = decode_spng(data, size);
  if (!theirs.ok) return 0;
  iconmill::rgba_picture ours;
  if (iconmill::decode_image({data, size}, ours)) return 0;
  if (ours.width != theirs.width || ours.height != theirs.height ||
      ours.pixels.size() != theirs.pixels.size()) {
    std::fprintf(stderr, "ours %ux%u, libspng %ux%u\n", ours.width, ours.height, theirs.width,
                 theirs.height);
    std::abort();
  }
  for (size_t i = 0; i < theirs.pixels.size(); ++i) {
    if (ours.pixels[i] != theirs.pixels[i]) {
      std::fprintf(stderr, "pixel (%zu, %zu) channel %zu: ours %d, libspng %d\n",
                   i / 4 % ours.width, i / 4 / ours.width, i % 4, ours.pixels[i], theirs.pixels[i]);
      std::abort();
    }
  }
  return 0;
}
