/*
 * Both DIB entry readers refuse every entry with unsupported_image and leave their output
 * untouched.
 */
#include "image/decode/dib.h"

namespace iconmill {

error read_icon_dib_header(std::span<const uint8_t>, icon_dib_header&) {
  // Callers prefix the container's name to this detail.
  return make_error(error_code::unsupported_image, "DIB entries are not read yet");
}

error decode_icon_dib(std::span<const uint8_t>, rgba_picture&) {
  return make_error(error_code::unsupported_image, "DIB entries are not read yet");
}

}  // namespace iconmill
