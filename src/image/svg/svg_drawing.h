#pragma once
// The drawing of an SVG document, one build's way: what the drawing worker
// (decode_svg.cc) calls for each document.

#include <cstdint>
#include <span>
#include <string>

#include "image/error.h"
#include "image/sys/bounded_child.h"

namespace iconmill {

// What the drawing worker does: a document in its shared memory drawn by
// draw_svg_document().
extern const worker_task svg_drawing_task;

// Draws `document` at each of `sizes`, fitted whole and centred in a
// transparent square, as straight RGBA: the squares one after another from
// `pixels`, which holds their bytes, zero filled.
error draw_svg_document(std::span<const uint8_t> document, std::span<const uint32_t> sizes,
                        uint8_t* pixels);

// A message of librsvg's, for the user: librsvg words its XML errors "XML
// parse error: Error domain 1 code 76 on line 3 column 9 of data: Opening
// and ending tag mismatch: ..."; the domain and code mean nothing to a user,
// and "data" is the memory it was given. That becomes "XML parse error:
// line 3 column 9: Opening and ending tag mismatch: ...".
std::string librsvg_words(std::string words);

}  // namespace iconmill
