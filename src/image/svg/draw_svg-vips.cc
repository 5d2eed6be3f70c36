// SVG on Windows: drawn by librsvg inside libvips (vips_library-win32.h),
// once for each icon size, in the drawing worker (decode_svg.cc).
//
// libvips draws a document at its own size, times a scale, from its top
// left corner. So that each size is fitted whole and centred as on Linux,
// the document's root is given the square's size first (square_viewport.h):
// librsvg then fits the viewBox itself, at the same fractional offsets. A
// document with no size of its own, fitted by what it draws, is given the
// extent of its ink as its viewBox, found by drawing it (find_ink).

#include <algorithm>
#include <cstring>
#include <optional>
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

// A document loaded at its own size, its pixels read: 8-bit straight RGBA.
error load_at(const vips_api& api, std::string_view document, vips_pixels& out) {
  out.api = &api;
  // From memory and without a base location, as on Linux: librsvg loads no
  // external image, stylesheet or XInclude, and touches no file or address.
  // Physical units (in, mm, pt) at CSS's 96 px an inch, as on Linux. libvips
  // draws a px as a point at 72 an inch: asked for 96 it scales the whole
  // document by 96/72, which a scale of 72/96 takes back.
  if (api.svgload_buffer(document.data(), document.size(), &out.image, "dpi", 96.0, "scale",
                         72.0 / 96.0, static_cast<const char*>(nullptr)) != 0) {
    return damaged("SVG", librsvg_words(vips_failure(api)));
  }
  out.bytes = static_cast<uint8_t*>(api.write_to_memory(out.image, &out.length));
  if (!out.bytes) return damaged("SVG", librsvg_words(vips_failure(api)));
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

// The extent of what a document with no size of its own draws, in its user
// units, as librsvg's ink extent fits it on Linux: found by drawing the
// document into a square view of its user space and narrowing the view to
// the pixels that show, until it no longer narrows. Found to a 2048th of the
// extent: an eighth of a pixel at 256 px, where Linux is exact.
error find_ink(const vips_api& api, std::string_view document, size_t tag, view_box& ink) {
  constexpr uint32_t probe = 2048;
  view_box view{-65536, -65536, 131072, 131072};
  bool found = false;
  std::string squared;
  for (int round = 0; round < 6; ++round) {
    if (!square_viewport(document, tag, probe, view, squared)) {
      return damaged("SVG", "its root element's start tag cannot be followed");
    }
    vips_pixels drawn;
    if (error failed = load_at(api, squared, drawn)) return failed;
    const uint32_t w = uint32_t(api.width(drawn.image)), h = uint32_t(api.height(drawn.image));
    uint32_t left = w, top = h, right = 0, bottom = 0;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* row = drawn.bytes + size_t{y} * w * 4;
      for (uint32_t x = 0; x < w; ++x) {
        if (row[size_t{x} * 4 + 3] == 0) continue;
        left = std::min(left, x), right = std::max(right, x + 1);
        top = std::min(top, y), bottom = std::max(bottom, y + 1);
      }
    }
    if (right == 0) break;  // nothing shows (any more)
    found = true;
    // Within its outermost pixels the extent ends as far in as the most
    // they are covered: an edge a third of the way into its pixel covers
    // two thirds of it, as does the sliver of a curve at its tangent.
    uint8_t most_left = 0, most_right = 0, most_top = 0, most_bottom = 0;
    for (uint32_t y = top; y < bottom; ++y) {
      const uint8_t* row = drawn.bytes + size_t{y} * w * 4;
      most_left = std::max(most_left, row[size_t{left} * 4 + 3]);
      most_right = std::max(most_right, row[size_t{right - 1} * 4 + 3]);
    }
    for (uint32_t x = left; x < right; ++x) {
      most_top = std::max(most_top, drawn.bytes[(size_t{top} * w + x) * 4 + 3]);
      most_bottom = std::max(most_bottom, drawn.bytes[(size_t{bottom - 1} * w + x) * 4 + 3]);
    }
    const double unit = view.width / probe;
    const double x0 = left + 1 - most_left / 255.0, x1 = right - 1 + most_right / 255.0;
    const double y0 = top + 1 - most_top / 255.0, y1 = bottom - 1 + most_bottom / 255.0;
    ink = {view.x + x0 * unit, view.y + y0 * unit, std::max(x1 - x0, 1.0 / 255) * unit,
           std::max(y1 - y0, 1.0 / 255) * unit};
    // Two probe pixels more on each side, so that nothing is cut next time.
    const double side = std::max(ink.width, ink.height) + 4 * unit;
    if (side > view.width * 0.9) break;
    view = {ink.x + ink.width / 2 - side / 2, ink.y + ink.height / 2 - side / 2, side, side};
  }
  if (!found) {
    return make_error(error_code::empty_picture,
                      "SVG: the document has no size of its own and draws nothing");
  }
  return {};
}

// A document in UTF-16 (told by its byte order mark) as UTF-8, its XML
// declaration saying so: the root is then found and rewritten as in any
// other. Unpaired surrogates become U+FFFD, for the parser to judge.
std::string as_utf8(std::span<const uint8_t> bytes) {
  const bool big = bytes[0] == 0xFE;
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](size_t i) {
    return big ? uint32_t(bytes[i]) << 8 | bytes[i + 1] : uint32_t(bytes[i + 1]) << 8 | bytes[i];
  };
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    uint32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 0x3F)),
          out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18), out += char(0x80 | (c >> 12 & 0x3F));
      out += char(0x80 | (c >> 6 & 0x3F)), out += char(0x80 | (c & 0x3F));
    }
  }
  if (out.starts_with("<?xml")) {
    const size_t end = out.find("?>"), encoding = out.find("encoding", 5);
    if (end != std::string::npos && encoding < end) {
      const size_t open = out.find_first_of("\"'", encoding);
      const size_t close = open < end ? out.find(out[open], open + 1) : std::string::npos;
      if (close < end) out.replace(open + 1, close - open - 1, "UTF-8");
    }
  }
  return out;
}

}  // namespace

error draw_svg_document(std::span<const uint8_t> bytes, std::span<const uint32_t> sizes,
                        uint8_t* pixels) {
  const vips_api* loaded = nullptr;
  if (error failed = load_vips(svg_library, loaded)) return failed;
  const vips_api& api = *loaded;
  std::string transcoded;
  if (bytes.size() >= 2 &&
      ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    transcoded = as_utf8(bytes);
    bytes = {reinterpret_cast<const uint8_t*>(transcoded.data()), transcoded.size()};
  }
  const std::string_view document(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t tag = find_markup_root(bytes).tag;
  // A size of its own that leaves no area, as on Linux.
  if (const auto own = absolute_size(document, tag); own && !(own->first > 0 && own->second > 0)) {
    return make_error(error_code::empty_picture, "SVG: the document is " + number_text(own->first) +
                                                     " x " + number_text(own->second) + " pixels");
  }
  std::string squared;
  std::optional<view_box> ink;  // for a document fitted by what it draws
  for (const uint32_t size : sizes) {
    if (!ink && !square_viewport(document, tag, size, squared)) {
      ink.emplace();
      if (error failed = find_ink(api, document, tag, *ink)) return failed;
    }
    if (ink && !square_viewport(document, tag, size, *ink, squared)) {
      return damaged("SVG", "its root element's start tag cannot be followed");
    }
    vips_pixels drawn;
    if (error failed = load_at(api, squared, drawn)) return failed;
    place(api, drawn, size, pixels);
    pixels += size_t{size} * size * 4;
  }
  return {};
}

}  // namespace iconmill
