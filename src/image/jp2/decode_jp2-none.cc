/*
 * Every JPEG 2000 call fails with unsupported_image, so decode_icns() passes over such entries and
 * uses the icon's others.
 */
#include "image/jp2/decode_jp2.h"

namespace iconmill {

namespace {

error not_read() {
  return make_error(error_code::unsupported_image,
                    "JPEG 2000 is not read on Windows, which has no codec for it");
}

}  // namespace

// The bytes are never read and the sink is left untouched.
error decode_jp2(std::span<const uint8_t>, row_sink&) { return not_read(); }
error decode_jp2_image(std::span<const uint8_t>, icon_sink&) { return not_read(); }

}  // namespace iconmill
