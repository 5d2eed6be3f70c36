/*
 * Builds with no system codecs decode nothing and return `unread` unchanged.
 */
#include "image/decode/system_codecs.h"

namespace iconmill {

error decode_with_system_codecs(std::span<const uint8_t>, icon_sink&, error unread) {
  return unread;
}

}  // namespace iconmill
