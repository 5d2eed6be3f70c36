// SVG drawn with librsvg through cairo, once for each icon size, into a
// square of that size, in the drawing worker (decode_svg.cc), which loads
// librsvg at its first document (see library_api.h); only librsvg's headers
// are used at build time, for the types of the functions looked up.

#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "image/limits.h"
#include "image/picture.h"
#include "image/svg/decode_svg.h"
#include "image/svg/square_viewport.h"
#include "image/svg/svg_drawing.h"
#include "image/svg/svg_sniff.h"
#include "image/sys/cairo_api.h"
#include "image/sys/library_api.h"

namespace iconmill {

const library_words svg_library{"librsvg-2.so.2", "SVG", "is drawn with librsvg", "librsvg2-2",
                                "librsvg 2.52 or later"};

namespace {

// The functions used, looked up once. librsvg 2.52 or later has them all.
struct rsvg_api : cairo_api {
  decltype(&rsvg_handle_new_from_data) new_from_data;
  decltype(&rsvg_handle_set_dpi) set_dpi;
  decltype(&rsvg_handle_get_intrinsic_size_in_pixels) intrinsic_size_in_pixels;
  decltype(&rsvg_handle_get_intrinsic_dimensions) intrinsic_dimensions;
  decltype(&rsvg_handle_get_geometry_for_layer) geometry_for_layer;
  decltype(&rsvg_handle_render_document) render_document;
  decltype(&g_object_unref) object_unref;
  decltype(&g_error_free) error_free;
};

using loaded_rsvg = library_api<rsvg_api>;

loaded_rsvg load_rsvg() {
  loaded_rsvg loaded;
  static shared_library library;
  // Loaded in the drawing worker only (see shared_library.h).
  if ((loaded.failure =
           open_library(library, svg_library, shared_library::binding::at_first_call))) {
    return loaded;
  }
  rsvg_api& a = loaded.functions;
  symbol_finder find(library);
  find("rsvg_handle_new_from_data", a.new_from_data);
  find("rsvg_handle_set_dpi", a.set_dpi);
  find("rsvg_handle_get_intrinsic_size_in_pixels", a.intrinsic_size_in_pixels);
  find("rsvg_handle_get_intrinsic_dimensions", a.intrinsic_dimensions);
  find("rsvg_handle_get_geometry_for_layer", a.geometry_for_layer);
  find("rsvg_handle_render_document", a.render_document);
  find("g_object_unref", a.object_unref);
  find("g_error_free", a.error_free);
  find_cairo(find, a);
  loaded.failure = find.failure(svg_library);
  return loaded;
}

// Loaded at the first SVG of the run, and only then.
const loaded_rsvg& rsvg() {
  static const loaded_rsvg loaded = load_rsvg();
  return loaded;
}

// What librsvg says of a failure, for a message (see librsvg_words).
std::string gerror_words(const rsvg_api& api, GError* e) {
  if (!e) return "librsvg failed without saying why";
  std::string words = e->message ? e->message : "";
  api.error_free(e);
  return librsvg_words(words);
}

struct handle_deleter {
  const rsvg_api* api;
  void operator()(RsvgHandle* h) const { api->object_unref(h); }
};
using handle_ptr = std::unique_ptr<RsvgHandle, handle_deleter>;

// The document's place in an icon: within its own coordinates, the area that
// is fitted into the square (its whole viewport, or for a document that has
// no size the extent of what it draws), and that area's aspect.
struct placement {
  bool by_ink = false;
  RsvgRectangle viewport{};  // given to librsvg when drawing
  RsvgRectangle ink{};       // by_ink: what is fitted, in the viewport's units
  double aspect = 1;         // width / height
};

// A document with no size of its own is drawn in a viewport of the size CSS
// gives such a picture (300 x 150); only its percentages depend on it.
constexpr RsvgRectangle default_viewport{0, 0, 300, 150};

error draws_nothing() {
  return make_error(error_code::empty_picture,
                    "SVG: the document has no size of its own and draws nothing");
}

error place(const rsvg_api& api, RsvgHandle* handle, placement& out) {
  double width = 0, height = 0;
  if (api.intrinsic_size_in_pixels(handle, &width, &height)) {
    if (!(width > 0 && height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
      return make_error(error_code::empty_picture, "SVG: the document is " + number_text(width) +
                                                       " x " + number_text(height) + " pixels");
    }
    out.aspect = width / height;
    out.viewport = RsvgRectangle{0, 0, width, height};
    return {};
  }
  gboolean has_width = false, has_height = false, has_viewbox = false;
  RsvgLength w{}, h{};
  RsvgRectangle viewbox{};
  api.intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_viewbox, &viewbox);
  if (has_viewbox && viewbox.width > 0 && viewbox.height > 0 && std::isfinite(viewbox.width) &&
      std::isfinite(viewbox.height)) {
    out.aspect = viewbox.width / viewbox.height;
    out.viewport = RsvgRectangle{0, 0, viewbox.width, viewbox.height};
    return {};
  }
  out.by_ink = true;
  out.viewport = default_viewport;
  RsvgRectangle logical{};
  GError* e = nullptr;
  if (!api.geometry_for_layer(handle, nullptr, &out.viewport, &out.ink, &logical, &e)) {
    return damaged("SVG", gerror_words(api, e));
  }
  if (!(out.ink.width > 0 && out.ink.height > 0) || !std::isfinite(out.ink.width) ||
      !std::isfinite(out.ink.height)) {
    return draws_nothing();
  }
  out.aspect = out.ink.width / out.ink.height;
  return {};
}

// Whether the document, drawn at its own scale around its ink extent,
// leaves every pixel transparent: what librsvg counts as ink includes the
// regions of filters and shapes whose paint is nothing.
bool shows_nothing(const rsvg_api& api, RsvgHandle* handle, const placement& where) {
  const double left = std::floor(where.ink.x), top = std::floor(where.ink.y);
  const int width = int(std::min(1024.0, std::ceil(where.ink.x + where.ink.width) - left));
  const int height = int(std::min(1024.0, std::ceil(where.ink.y + where.ink.height) - top));
  std::unique_ptr<cairo_surface_t, surface_deleter> surface(
      api.image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1)),
      surface_deleter{&api});
  if (api.surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
  std::unique_ptr<cairo_t, context_deleter> cr(api.create(surface.get()), context_deleter{&api});
  api.translate(cr.get(), -left, -top);
  GError* e = nullptr;
  if (!api.render_document(handle, cr.get(), &where.viewport, &e)) {
    api.error_free(e);
    return false;
  }
  cr.reset();
  api.surface_flush(surface.get());
  const uint8_t* row = api.image_surface_get_data(surface.get());
  const size_t stride = size_t(api.image_surface_get_stride(surface.get()));
  for (int y = 0; y < std::max(height, 1); ++y, row += stride) {
    for (int x = 0; x < std::max(width, 1); ++x) {
      uint32_t argb;
      std::memcpy(&argb, row + size_t(x) * 4, 4);
      if (argb >> 24) return false;
    }
  }
  return true;
}

// Draws the document at `size` into `pixels` (size * size * 4 bytes), as
// straight RGBA.
error draw_square(const rsvg_api& api, RsvgHandle* handle, const placement& where, uint32_t size,
                  uint8_t* pixels) {
  const int side = int(size);
  // A surface of cairo's own making, not one on our memory: cairo knows it
  // is clear and draws the first paint onto it as a copy rather than a
  // blend, whose rounding differs by a level where the alpha is low; so
  // does rsvg-convert's.
  std::unique_ptr<cairo_surface_t, surface_deleter> surface(
      api.image_surface_create(CAIRO_FORMAT_ARGB32, side, side), surface_deleter{&api});
  if (cairo_status_t s = api.surface_status(surface.get()); s != CAIRO_STATUS_SUCCESS) {
    return damaged("SVG", std::string("cairo: ") + api.status_to_string(s));
  }
  std::unique_ptr<cairo_t, context_deleter> cr(api.create(surface.get()), context_deleter{&api});
  // The document's area fitted whole and centred, as a raster picture is.
  const double fit_width = where.aspect >= 1 ? size : size * where.aspect;
  const double fit_height = where.aspect >= 1 ? size / where.aspect : size;
  const double left = (size - fit_width) / 2, top = (size - fit_height) / 2;
  // Drawn in the document's own viewport, scaled to the fit by cairo, as
  // rsvg-convert draws at a size: librsvg lays out and rasterises some
  // things (pattern tiles, filter regions) in the units of the viewport it
  // is given, so a viewport of the fitted size gives other pixels.
  api.translate(cr.get(), left, top);
  if (where.by_ink) {
    const double k = fit_width / where.ink.width;
    api.scale(cr.get(), k, k);
    api.translate(cr.get(), -where.ink.x, -where.ink.y);
  } else {
    api.scale(cr.get(), fit_width / where.viewport.width, fit_height / where.viewport.height);
  }
  GError* e = nullptr;
  if (!api.render_document(handle, cr.get(), &where.viewport, &e)) {
    std::string words = gerror_words(api, e);
    // A document fitted by a tiny ink extent is drawn at a scale that makes
    // the viewport it is laid out in larger than the 32767 pixels a side
    // cairo has surfaces for, and librsvg refuses its filters' surfaces
    // with "InvalidSize". If it shows nothing at its own scale there is
    // nothing to draw at any size.
    if (where.by_ink && words.ends_with("InvalidSize") && shows_nothing(api, handle, where)) {
      return draws_nothing();
    }
    return damaged("SVG", words);
  }
  if (cairo_status_t s = api.status(cr.get()); s != CAIRO_STATUS_SUCCESS) {
    if (s == CAIRO_STATUS_NO_MEMORY) return make_error(error_code::out_of_memory, "cairo");
    return damaged("SVG", std::string("cairo: ") + api.status_to_string(s));
  }
  cr.reset();
  api.surface_flush(surface.get());
  const uint8_t* row = api.image_surface_get_data(surface.get());
  const size_t stride = size_t(api.image_surface_get_stride(surface.get()));
  for (uint32_t y = 0; y < size; ++y, row += stride, pixels += size_t{size} * 4) {
    argb32_to_rgba(row, pixels, size);
  }
  return {};
}

error draw_document(const rsvg_api& api, std::span<const uint8_t> document,
                    std::span<const uint32_t> sizes, uint8_t* pixels) {
  // From memory and without a base location: librsvg then loads no external
  // image, stylesheet or XInclude, and touches no file or network address.
  GError* e = nullptr;
  std::string repaired;
  if (without_broken_viewbox({reinterpret_cast<const char*>(document.data()), document.size()},
                             find_markup_root(document).tag, repaired)) {
    document = {reinterpret_cast<const uint8_t*>(repaired.data()), repaired.size()};
  }
  handle_ptr handle(api.new_from_data(document.data(), document.size(), &e), handle_deleter{&api});
  if (!handle) return damaged("SVG", gerror_words(api, e));
  // Physical units (in, mm, pt) at CSS's 96 pixels an inch, as browsers and
  // rsvg-convert draw them; a handle made through the C API assumes 90.
  api.set_dpi(handle.get(), 96);
  placement where;
  if (error failed = place(api, handle.get(), where)) return failed;
  for (const uint32_t size : sizes) {
    if (error failed = draw_square(api, handle.get(), where, size, pixels)) return failed;
    pixels += size_t{size} * size * 4;
  }
  return {};
}

}  // namespace

error draw_svg_document(std::span<const uint8_t> document, std::span<const uint32_t> sizes,
                        uint8_t* pixels) {
  // Loaded at the worker's first document, and kept for its life: the
  // parent never maps librsvg, so starting a worker copies little.
  const loaded_rsvg& loaded = rsvg();
  if (loaded.failure) return loaded.failure;
  return draw_document(loaded.functions, document, sizes, pixels);
}

}  // namespace iconmill
