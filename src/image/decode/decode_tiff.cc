/*
 * Refuses every TIFF input with unsupported_image; its bytes and sink go unused.
 */
#include "image/decode/decoders.h"

namespace iconmill {

error decode_tiff(std::span<const uint8_t>, row_sink&) {
  return make_error(error_code::unsupported_image, "TIFF is not read yet");
}

}  // namespace iconmill
