#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

struct rgba_picture;

// Where one input goes on its way to an icon. A raster picture arrives as
// rows (row_sink) and is scaled to every size; an input that has a square of
// its own at a size (an icon's entry of that size, a document drawn at it,
// or a worker process's scaling) hands over that square instead, which is
// then used as it is. A sink that asks for no sizes takes rows only.
class icon_sink : public row_sink {
 public:
  // The square sizes of the icon, in order.
  virtual std::span<const uint32_t> sizes() const = 0;
  // `square` is sizes()[index] pixels a side.
  virtual void put_square(size_t index, rgba_picture&& square) = 0;

 protected:
  ~icon_sink() = default;
};

}  // namespace iconmill
