#pragma once

#include <cstdint>

#include "image/error.h"

namespace iconmill {

// Where a decoder delivers its picture: the dimensions once, then every row
// top to bottom, each width * 4 bytes of 8-bit RGBA, not premultiplied.
// Decoders check the dimensions against the limits before begin(); a row's
// bytes need only last for the call.
class row_sink {
 public:
  virtual error begin(uint32_t width, uint32_t height) = 0;
  virtual void row(const uint8_t* rgba) = 0;

 protected:
  ~row_sink() = default;
};

}  // namespace iconmill
