/*
 * Chooses a decoder for a whole in-memory image by its leading signature, checking PNG, JPEG, GIF,
 * then WebP, and hands that decoder the entire buffer. A buffer matching none is refused as an
 * unknown format, with its own wording when it is empty.
 */
#include "image/decode_image.h"

#include <cstring>

#include "image/decoders.h"

namespace iconmill {

namespace {

bool starts_with(std::span<const uint8_t> bytes, const char* magic, size_t offset = 0) {
  const size_t n = std::strlen(magic);
  return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, magic, n) == 0;
}

}  // namespace

error decode_image(std::span<const uint8_t> bytes, rgba_picture& out) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return decode_png(bytes, out);
  if (starts_with(bytes, "\xff\xd8\xff")) return decode_jpeg(bytes, out);
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return decode_gif(bytes, out);
  // WebP needs RIFF at byte 0 and WEBP at byte 8; the four bytes between them are not checked.
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return decode_webp(bytes, out);
  if (bytes.empty()) return make_error(error_code::unknown_format, "the file is empty");
  return make_error(error_code::unknown_format, "PNG, JPEG, GIF and WebP are read");
}

}  // namespace iconmill
