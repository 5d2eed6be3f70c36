// The Windows build reads no PDF: its libvips has no PDF loader, and WIC has
// no codec for it. The file is still told apart, to say so.

#include "image/pdf/decode_pdf.h"

namespace iconmill {

error decode_pdf(std::span<const uint8_t>, icon_sink&) {
  return make_error(error_code::unsupported_image,
                    "PDF: not read by the Windows build; export it as SVG or PNG");
}

}  // namespace iconmill
