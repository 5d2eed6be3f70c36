#pragma once
// A document drawn once for each icon size, into a square of that size, by
// a worker process within fixed bounds (bounded_child.h): the drawing
// libraries (librsvg for SVG, poppler for PDF) are ours to call but not ours
// to trust with a hostile document. Each format keeps its own worker, with
// its own bounds, and its own drawing function; the request (the sizes and
// the document) and the squares pass through the worker's shared memory in
// the same way for every format.

#include <cstddef>
#include <cstdint>
#include <span>

#include "image/error.h"
#include "image/row_sink.h"
#include "image/sys/bounded_child.h"
#include "image/sys/worker_report.h"

namespace iconmill {

// Draws `document` at each of `sizes`, fitted whole and centred in a
// transparent square, as straight RGBA: the squares one after another from
// `pixels`, which holds their bytes, zero filled. Runs in the worker.
using draw_document_function = error (*)(std::span<const uint8_t> document,
                                         std::span<const uint32_t> sizes, uint8_t* pixels);

// The shared memory of a worker for documents of at most
// `max_document_bytes`.
size_t drawing_shared_bytes(size_t max_document_bytes);

// A worker task's serve(): the request in `shared` drawn by `draw`.
void serve_drawing(uint8_t* shared, draw_document_function draw);

// What a format's drawing worker is: its bounds, how its failures are
// worded, and the largest document it takes.
struct drawing_bounds {
  child_limits limits;
  worker_words words;  // words.format names the format in every message
  size_t max_document_bytes;
};

// The document drawn at each of out.sizes() by `worker` (made with
// drawing_shared_bytes(bounds.max_document_bytes) and bounds.limits), and put
// as squares. A sink that asks for no sizes is refused.
error draw_in_worker(bounded_worker& worker, const drawing_bounds& bounds,
                     std::span<const uint8_t> document, icon_sink& out);

}  // namespace iconmill
