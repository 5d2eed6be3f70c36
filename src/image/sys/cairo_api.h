#pragma once
// The cairo functions that the drawers of vector formats call (librsvg's for
// SVG, poppler's for PDF), found in the library loaded for the format, which
// brings cairo with it; and what both do with them. Linux build only.

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "image/premultiply.h"
#include "image/sys/library_api.h"

namespace iconmill {

// A drawer's own table of functions derives from this one.
struct cairo_api {
  decltype(&cairo_image_surface_create) image_surface_create;
  decltype(&cairo_image_surface_get_data) image_surface_get_data;
  decltype(&cairo_image_surface_get_stride) image_surface_get_stride;
  decltype(&cairo_surface_status) surface_status;
  decltype(&cairo_surface_flush) surface_flush;
  decltype(&cairo_surface_destroy) surface_destroy;
  decltype(&cairo_create) create;
  decltype(&cairo_status) status;
  decltype(&cairo_status_to_string) status_to_string;
  decltype(&cairo_destroy) destroy;
  decltype(&cairo_translate) translate;
  decltype(&cairo_scale) scale;
};

inline void find_cairo(symbol_finder& find, cairo_api& a) {
  find("cairo_image_surface_create", a.image_surface_create);
  find("cairo_image_surface_get_data", a.image_surface_get_data);
  find("cairo_image_surface_get_stride", a.image_surface_get_stride);
  find("cairo_surface_status", a.surface_status);
  find("cairo_surface_flush", a.surface_flush);
  find("cairo_surface_destroy", a.surface_destroy);
  find("cairo_create", a.create);
  find("cairo_status", a.status);
  find("cairo_status_to_string", a.status_to_string);
  find("cairo_destroy", a.destroy);
  find("cairo_translate", a.translate);
  find("cairo_scale", a.scale);
}

struct surface_deleter {
  const cairo_api* api;
  void operator()(cairo_surface_t* s) const { api->surface_destroy(s); }
};
struct context_deleter {
  const cairo_api* api;
  void operator()(cairo_t* c) const { api->destroy(c); }
};

// A row of cairo's ARGB32 (premultiplied, one native-endian 32-bit word a
// pixel) to straight RGBA bytes (see premultiply.h for the rounding).
inline void argb32_to_rgba(const uint8_t* from, uint8_t* to, size_t n) {
  for (size_t i = 0; i < n; ++i, from += 4, to += 4) {
    uint32_t argb;
    std::memcpy(&argb, from, 4);
    const uint32_t a = argb >> 24;
    to[0] = unpremultiply(argb >> 16 & 0xFF, a);
    to[1] = unpremultiply(argb >> 8 & 0xFF, a);
    to[2] = unpremultiply(argb & 0xFF, a);
    to[3] = uint8_t(a);
  }
}

}  // namespace iconmill
