// SVG on Windows: drawn by librsvg inside libvips (vips_library-win32.h),
// once for each icon size, in the drawing worker (decode_svg.cc).
//
// libvips draws a document at its own size, times a scale, from its top
// left corner. So that each size is fitted whole and centred as on Linux,
// where librsvg is given the fitted rectangle, the document's root is given
// the square's size first (square_viewport.h): librsvg then fits the
// viewBox itself, at the same fractional offsets. A root that leaves the fit
// to librsvg (no size at all: the drawing's extent decides) is drawn at the
// scale that fits libvips's own size for it and centred on whole pixels.

#include <algorithm>
#include <cstring>
#include <string>

#include "image/svg/decode_svg.h"
#include "image/svg/square_viewport.h"
#include "image/svg/svg_drawing.h"
#include "image/svg/svg_sniff.h"
#include "image/sys/vips_library-win32.h"

namespace iconmill {

const library_words svg_library{"libvips-42.dll", "SVG", "is drawn with librsvg inside libvips",
                                nullptr, "libvips 8.18"};

namespace {

// A document loaded at `scale`, its pixels read: 8-bit straight RGBA.
error load_at(const vips_api& api, std::string_view document, double scale, bool read,
              vips_pixels& out) {
  out.api = &api;
  // From memory and without a base location, as on Linux: librsvg loads no
  // external image, stylesheet or XInclude, and touches no file or address.
  if (api.svgload_buffer(document.data(), document.size(), &out.image, "scale", scale,
                         static_cast<const char*>(nullptr)) != 0) {
    return damaged("SVG", vips_failure(api));
  }
  if (!read) return {};
  out.bytes = static_cast<uint8_t*>(api.write_to_memory(out.image, &out.length));
  if (!out.bytes) return damaged("SVG", vips_failure(api));
  if (api.bands(out.image) != 4 || api.format(out.image) != vips_format_uchar ||
      out.length != size_t(api.width(out.image)) * size_t(api.height(out.image)) * 4) {
    return damaged("SVG", "libvips drew something other than 8-bit RGBA");
  }
  return {};
}

// Copies `drawn` into the `size` square at `pixels`, centred on whole pixels,
// cut to the square where it is larger.
void place(const vips_api& api, const vips_pixels& drawn, uint32_t size, uint8_t* pixels) {
  const uint32_t w = uint32_t(api.width(drawn.image)), h = uint32_t(api.height(drawn.image));
  const uint32_t copy_w = std::min(w, size), copy_h = std::min(h, size);
  const uint32_t left = (size - copy_w) / 2, top = (size - copy_h) / 2;
  for (uint32_t y = 0; y < copy_h; ++y) {
    std::memcpy(pixels + (size_t{top + y} * size + left) * 4, drawn.bytes + size_t{y} * w * 4,
                size_t{copy_w} * 4);
  }
}

}  // namespace

error draw_svg_document(std::span<const uint8_t> bytes, std::span<const uint32_t> sizes,
                        uint8_t* pixels) {
  const vips_api* loaded = nullptr;
  if (error failed = load_vips(svg_library, loaded)) return failed;
  const vips_api& api = *loaded;
  const std::string_view document(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t tag = find_markup_root(bytes).tag;
  std::string squared;
  // The document's own extent, for one that leaves the fit to librsvg:
  // found at a scale large enough to give it to a few thousandths.
  double extent = 0;
  for (const uint32_t size : sizes) {
    vips_pixels drawn;
    if (square_viewport(document, tag, size, squared)) {
      if (error failed = load_at(api, squared, 1, true, drawn)) return failed;
    } else {
      if (extent == 0) {
        vips_pixels probe;
        if (error failed = load_at(api, document, 1, false, probe)) return failed;
        const int largest = std::max(api.width(probe.image), api.height(probe.image));
        if (largest <= 0) {
          return make_error(error_code::empty_picture,
                            "SVG: the document has no size of its own and draws nothing");
        }
        const double fine = std::clamp(4096.0 / largest, 1.0, 1000.0);
        vips_pixels measured;
        if (error failed = load_at(api, document, fine, false, measured)) return failed;
        extent = std::max(api.width(measured.image), api.height(measured.image)) / fine;
      }
      if (error failed = load_at(api, document, size / extent, true, drawn)) return failed;
    }
    place(api, drawn, size, pixels);
    pixels += size_t{size} * size * 4;
  }
  return {};
}

}  // namespace iconmill
