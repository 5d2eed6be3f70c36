#include "image/jp2/decode_jp2.h"

namespace iconmill {

error decode_jp2(std::span<const uint8_t>, row_sink&) {
  return make_error(error_code::unsupported_image, "JPEG 2000: not read by this build");
}

}  // namespace iconmill
