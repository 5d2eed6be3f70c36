// A PDF's first page drawn once for each icon size by a drawing worker
// (drawing_worker.h) with poppler (pdf_drawing.h).

#include "image/pdf/decode_pdf.h"

#include "image/limits.h"
#include "image/pdf/pdf_drawing.h"
#include "image/svg/drawing_worker.h"

namespace iconmill {

namespace {

// Bounds on drawing one PDF's first page (see bounded_child.h), those of
// SVG's drawing: the heaviest real pages measured (SECURITY.md) take a
// few seconds of processor time and under 200 MiB for the six sizes, so the
// processor time lets them convert on a machine several times slower and
// the wall time leaves as much again for a busy one. A hostile page that
// runs into them costs a run those 30 s, no more.
constexpr child_limits drawing_limits{30, uint64_t{512} << 20, uint64_t{4} << 30, 60};
constexpr worker_words drawing_words{"PDF", "drawing", "draw", "poppler"};
// A whole input file may be a PDF: poppler reads from memory only the
// objects the first page needs, so the worker holds little of a large one.
constexpr drawing_bounds drawing{drawing_limits, drawing_words, size_t{max_input_bytes}};

void serve(uint8_t* shared) { serve_drawing(shared, draw_pdf_document); }

const worker_task pdf_drawing_task{"pdf", serve};

}  // namespace

error decode_pdf(std::span<const uint8_t> bytes, icon_sink& out) {
  // Started at the first PDF and kept for the run (see bounded_child.h).
  static bounded_worker worker(pdf_drawing_task, drawing_shared_bytes(size_t{max_input_bytes}),
                               drawing_limits);
  return draw_in_worker(worker, drawing, bytes, out);
}

}  // namespace iconmill
