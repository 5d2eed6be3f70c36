#include "image/picture.h"

#include <new>
#include <string>

#include "image/limits.h"

namespace iconmill {

error input_too_large(uint64_t bytes) {
  return make_error(error_code::file_too_large,
                    std::to_string(bytes) + " bytes (the limit is " +
                        std::to_string(max_input_bytes >> 20) + " MiB)");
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

error allocate_picture(uint32_t width, uint32_t height, rgba_picture& out) {
  if (error e = check_dimensions(width, height)) return e;
  try {
    out.pixels.assign(size_t{width} * height * 4, 0);
  } catch (const std::bad_alloc&) {
    return make_error(error_code::out_of_memory,
                      std::to_string(width) + "x" + std::to_string(height) + " pixels");
  }
  out.width = width;
  out.height = height;
  return {};
}

}  // namespace iconmill
