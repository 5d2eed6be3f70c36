#pragma once
// SVG and SVGZ: told by their text (svg_sniff.h), drawn with librsvg at
// each icon size.

#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/library_words.h"

namespace iconmill {

extern const library_words svg_library;

// Whether a file's first bytes may be an SVG document, plain or gzipped:
// markup, or gzip data, which only recognise_svg() can tell apart.
bool may_be_svg(std::span<const uint8_t> start);

// A whole file that may_be_svg(): recognised by its root element, then drawn
// at each of out.sizes() and put as squares. A file that proves to hold no
// SVG after all fails with unknown_format and no detail. A sink that asks for
// no sizes is refused.
error decode_svg_file(std::span<const uint8_t> bytes, icon_sink& out);

// An SVG document's text, drawn at each of out.sizes() and put as squares.
error decode_svg(std::span<const uint8_t> document, icon_sink& out);

}  // namespace iconmill
