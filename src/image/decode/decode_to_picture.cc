/*
 * Decodes into an rgba_picture through picture_sink, resetting the picture whenever decoding
 * fails.
 */
#include "image/decode/decode_image.h"

namespace iconmill {

error decode_image(std::span<const uint8_t> bytes, rgba_picture& out) {
  picture_sink sink(out);
  error e = decode_image(bytes, sink);
  if (e) out = rgba_picture{};
  return e;
}

}  // namespace iconmill
