// The build without an SVG renderer: it tells SVG documents apart, so that
// their refusal says what they are.

#include "image/svg/decode_svg.h"

namespace iconmill {

error decode_svg(std::span<const uint8_t>, icon_sink&) {
  return make_error(error_code::unsupported_image,
                    "SVG is drawn by the Linux build only; the Windows build has no SVG renderer");
}

}  // namespace iconmill
