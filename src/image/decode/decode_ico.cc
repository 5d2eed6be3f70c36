/*
 * Refuses every ICO input with unsupported_image; its bytes and sink go unused.
 */
#include "image/decode/decoders.h"

namespace iconmill {

error decode_ico(std::span<const uint8_t>, icon_sink&) {
  return make_error(error_code::unsupported_image, "ICO is not read yet");
}

}  // namespace iconmill
