#include "image/picture.h"

#include <cstring>
#include <string>

#include "image/limits.h"

namespace iconmill {

error input_too_large(uint64_t bytes) {
  return make_error(error_code::file_too_large, std::to_string(bytes) + " bytes (the limit is " +
                                                    std::to_string(max_input_bytes >> 20) +
                                                    " MiB)");
}

error check_dimensions(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) {
    return make_error(error_code::empty_picture,
                      std::to_string(width) + "x" + std::to_string(height) + " pixels");
  }
  if (width > max_side || height > max_side || width * height > max_pixels) {
    return make_error(error_code::picture_too_large,
                      std::to_string(width) + "x" + std::to_string(height) +
                          " pixels (the limit is " + std::to_string(max_pixels >> 20) +
                          " megapixels and " + std::to_string(max_side) + " pixels a side)");
  }
  return {};
}

error check_held(uint64_t width, uint64_t height, uint64_t bytes) {
  if (bytes <= memory_budget) return {};
  const uint64_t mib = uint64_t{1} << 20;
  return make_error(
      error_code::picture_too_large,
      std::to_string(width) + "x" + std::to_string(height) + " pixels: reading it would hold " +
          std::to_string((bytes + mib - 1) / mib) + " MiB (the most one picture may hold is " +
          std::to_string(memory_budget / mib) + " MiB)");
}

error allocate_picture(uint32_t width, uint32_t height, rgba_picture& out) {
  if (error e = check_dimensions(width, height)) return e;
  out.pixels.assign(size_t{width} * height * 4, 0);
  out.width = width;
  out.height = height;
  return {};
}

}  // namespace iconmill

namespace iconmill {

error deliver_picture(const rgba_picture& picture, row_sink& out) {
  if (error e = out.begin(picture.width, picture.height)) return e;
  const size_t stride = size_t{picture.width} * 4;
  for (uint32_t y = 0; y < picture.height; ++y) out.row(picture.pixels.data() + y * stride);
  return {};
}

error picture_sink::begin(uint32_t width, uint32_t height) {
  next_row_ = 0;
  return allocate_picture(width, height, out_);
}

void picture_sink::row(const uint8_t* rgba) {
  if (next_row_ >= out_.height) return;
  const size_t stride = size_t{out_.width} * 4;
  std::memcpy(out_.pixels.data() + next_row_ * stride, rgba, stride);
  ++next_row_;
}

}  // namespace iconmill
