#pragma once
// Telling an SVG document from other text by its prolog and root element,
// the way an XML parser would see them, without parsing the document.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/error.h"

namespace iconmill {

struct markup_root {
  enum kind_t {
    not_markup,  // no '<' construct at the start: not XML at all
    svg,         // root element svg, in the SVG namespace or in none
    other,       // XML (or HTML) whose root is something else; `what` says what
    cut_short,   // the file ends inside the start tag of a root element svg
  };
  kind_t kind = not_markup;
  std::string what;
  // svg in UTF-8 text: where the root's start tag begins ('<'); npos else.
  size_t tag = std::string::npos;
};

inline constexpr char svg_namespace[] = "http://www.w3.org/2000/svg";

// Looks past an optional byte order mark (UTF-8, or UTF-16 of either order),
// the XML declaration, comments, processing instructions, a doctype (with
// its internal subset) and white space, to the root element's start tag. A
// root `svg` counts when its namespace is SVG's or when it has none, as
// librsvg draws both; an `svg` in another namespace does not. A namespace
// declared through entities of the internal subset (xmlns="&ns_svg;", as
// Illustrator writes) counts by their value, expanded within fixed bounds;
// one that cannot be expanded within them is refused, saying why.
markup_root find_markup_root(std::span<const uint8_t> bytes);

// Whether a file's bytes are an SVG document, plain or gzipped (SVGZ).
// `svg`: `document` is the document's text, within `bytes` or within
// `inflated`. `failed`: `failure` says why (an SVGZ that inflates beyond
// max_svg_bytes or is broken, an SVG cut short in its root tag, XML with
// another root). `not_svg`: the raster formats may have it.
enum class svg_recognition { not_svg, svg, failed };
svg_recognition recognise_svg(std::span<const uint8_t> bytes, std::vector<uint8_t>& inflated,
                              std::span<const uint8_t>& document, error& failure);

}  // namespace iconmill
