/*
 * Refuses every AVIF input as unsupported, without reading its bytes.
 */
#include "image/decode/decoders.h"

namespace iconmill {

error decode_avif(std::span<const uint8_t>, row_sink&) {
  return make_error(error_code::unsupported_image, "AVIF is not read yet");
}

}  // namespace iconmill
