// SVG drawn once for each icon size, into a square of that size, by a
// drawing worker (drawing_worker.h) with librsvg (svg_drawing.h).

#include "image/svg/decode_svg.h"

#include <string>

#include "image/limits.h"
#include "image/svg/drawing_worker.h"
#include "image/svg/svg_drawing.h"

namespace iconmill {

namespace {

// Bounds on drawing one SVG (see bounded_child.h). A Tango icon takes some
// 50 ms and 40 MiB, 100,000 rectangles 2 s and 190 MiB; real drawings come
// closer: Inkscape's tutorials take 2.3-3.1 s for the six sizes, a drawing
// of 4,150 paths 5.85 s (one 256 px rsvg-convert export of it 2.7 s). The
// processor time lets a drawing that rsvg-convert exports in about 3 s
// convert on a machine three times slower; the wall time leaves as much
// again for a busy one. A hostile document that runs into them costs a run
// those 30 s, no more.
constexpr unsigned drawing_cpu_seconds = 30;
constexpr uint64_t drawing_resident = uint64_t{512} << 20;
constexpr child_limits drawing_limits{drawing_cpu_seconds, drawing_resident, uint64_t{4} << 30, 60};
constexpr worker_words drawing_words{"SVG", "drawing", "draw", "librsvg"};

constexpr drawing_bounds drawing{drawing_limits, drawing_words, max_svg_bytes};

// One request, in the worker.
void serve(uint8_t* shared) { serve_drawing(shared, draw_svg_document); }

}  // namespace

const worker_task svg_drawing_task{"svg", serve};

std::string librsvg_words(std::string words) {
  const size_t domain = words.find("Error domain ");
  const size_t on = words.find(" on line ", domain);
  const size_t of = words.find(" of data: ", on);
  if (domain != std::string::npos && on != std::string::npos && of != std::string::npos) {
    words =
        words.substr(0, domain) + words.substr(on + 4, of - on - 4) + ": " + words.substr(of + 10);
  }
  // libxml2 2.15 (in the Windows build's librsvg) has its own form of the
  // same: "error code=27 (1) in (null):4:5: Entity 'pe' not defined".
  const size_t code = words.find("error code=");
  const size_t in = words.find(" in (null):", code);
  if (code != std::string::npos && in != std::string::npos) {
    const size_t line = in + 11, colon = words.find(':', line);
    const size_t end = colon == std::string::npos ? colon : words.find(": ", colon + 1);
    if (end != std::string::npos) {
      words = words.substr(0, code) + "line " + words.substr(line, colon - line) + " column " +
              words.substr(colon + 1, end - colon - 1) + words.substr(end);
    }
  }
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
  return words;
}

error decode_svg(std::span<const uint8_t> document, icon_sink& out) {
  // Started at the first SVG and kept for the run (see bounded_child.h).
  static bounded_worker worker(svg_drawing_task, drawing_shared_bytes(max_svg_bytes),
                               drawing_limits);
  return draw_in_worker(worker, drawing, document, out);
}

}  // namespace iconmill
