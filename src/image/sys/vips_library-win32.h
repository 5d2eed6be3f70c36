#pragma once
// libvips-42.dll, the Windows build's library for the formats it cannot
// read with code of its own: librsvg (SVG) and libheif with aom (AVIF) are
// inside it, reached through libvips's C API. It is loaded by a worker
// process (bounded_child.h) when the first such file arrives, never by the
// tool itself, and initialised once for the worker's life: one thread of
// work, no cache of operations.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "image/error.h"
#include "image/sys/library_words.h"

namespace iconmill {

struct vips_image;  // VipsImage

// The functions used, as libvips 8.18 declares them; the loaders take
// name/value pairs ended by a null name.
struct vips_api {
  int (*svgload_buffer)(const void* data, size_t length, vips_image** out, ...);
  int (*heifload_buffer)(const void* data, size_t length, vips_image** out, ...);
  int (*width)(const vips_image*);
  int (*height)(const vips_image*);
  int (*bands)(const vips_image*);
  int (*format)(const vips_image*);  // VipsBandFormat: 0 uchar, 2 ushort
  int (*colourspace)(vips_image* in, vips_image** out, int interpretation, ...);
  void* (*write_to_memory)(vips_image*, size_t* length);
  const char* (*error_buffer)();
  void (*error_clear)();
  void (*object_unref)(void*);
  void (*free)(void*);
};

// VipsBandFormat's values for the formats read here.
inline constexpr int vips_format_uchar = 0;
inline constexpr int vips_format_ushort = 2;

// Loads and initialises libvips for `words`' format, or says what is
// missing. Loaded once; every later call returns the same.
error load_vips(const library_words& words, const vips_api*& api);

// What libvips said of its last failure, on one line, and forgets it.
std::string vips_failure(const vips_api& api);

// An image's pixels, read into memory and released with the image.
struct vips_pixels {
  const vips_api* api = nullptr;
  vips_image* image = nullptr;
  uint8_t* bytes = nullptr;
  size_t length = 0;
  vips_pixels() = default;
  vips_pixels(const vips_pixels&) = delete;
  vips_pixels& operator=(const vips_pixels&) = delete;
  ~vips_pixels();
};

}  // namespace iconmill
