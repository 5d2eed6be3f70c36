// SVG drawn once for each icon size, into a square of that size, by a
// worker process within fixed bounds (bounded_child.h): the drawing library
// (svg_drawing.h) is ours to call but not ours to trust with a hostile
// document.

#include "image/svg/decode_svg.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "image/limits.h"
#include "image/picture.h"
#include "image/svg/svg_drawing.h"
#include "image/sys/bounded_child.h"
#include "image/sys/worker_report.h"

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

// The shared memory of the drawing worker: a request (the sizes and the
// document), the report of how it went, and the squares' pixels.
struct drawing_request {
  uint32_t size_count;
  uint32_t sizes[16];
  uint64_t document_length;
};
constexpr size_t report_offset = 4096;
constexpr size_t pixels_offset = 8192;
constexpr size_t pixels_capacity = 16 * 256 * 256 * 4;
constexpr size_t document_offset = pixels_offset + pixels_capacity;
constexpr size_t shared_bytes = document_offset + max_svg_bytes;
static_assert(sizeof(drawing_request) <= report_offset);
static_assert(report_offset + sizeof(worker_report) <= pixels_offset);

// One request, in the worker.
void serve(uint8_t* shared) {
  const auto& request = *reinterpret_cast<const drawing_request*>(shared);
  auto& report = *reinterpret_cast<worker_report*>(shared + report_offset);
  uint8_t* pixels = shared + pixels_offset;
  size_t bytes = 0;
  for (uint32_t i = 0; i < request.size_count; ++i) {
    bytes += size_t{request.sizes[i]} * request.sizes[i] * 4;
  }
  std::memset(pixels, 0, bytes);  // cairo draws over what is there
  report.put(draw_svg_document({shared + document_offset, request.document_length},
                               {request.sizes, request.size_count}, pixels));
}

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
  const std::span<const uint32_t> sizes = out.sizes();
  if (sizes.empty()) {
    return make_error(error_code::unsupported_image,
                      "SVG: a drawing is made at each icon size, not decoded to one picture");
  }
  size_t bytes = 0;
  for (const uint32_t size : sizes) bytes += size_t{size} * size * 4;
  if (sizes.size() > std::size(drawing_request{}.sizes) || bytes > pixels_capacity ||
      document.size() > max_svg_bytes) {
    return make_error(error_code::unsupported_image, "SVG: more or larger sizes than drawn here");
  }
  // Started at the first SVG and kept for the run (see bounded_child.h).
  static bounded_worker worker(svg_drawing_task, shared_bytes, drawing_limits);
  uint8_t* shared = worker.shared();
  if (shared) {
    auto& request = *reinterpret_cast<drawing_request*>(shared);
    request.size_count = uint32_t(sizes.size());
    std::copy(sizes.begin(), sizes.end(), request.sizes);
    request.document_length = document.size();
    std::memcpy(shared + document_offset, document.data(), document.size());
    reinterpret_cast<worker_report*>(shared + report_offset)->done = false;
  }
  const child_outcome outcome = worker.run();
  const auto* report = reinterpret_cast<const worker_report*>(shared + report_offset);
  if (outcome.kind != child_outcome::finished || !report->done) {
    return worker_failure(outcome, drawing_limits, drawing_words);
  }
  if (error e = report->taken()) return e;
  const uint8_t* pixels = shared + pixels_offset;
  for (size_t i = 0; i < sizes.size(); ++i) {
    rgba_picture square;
    if (error e = allocate_picture(sizes[i], sizes[i], square)) return e;
    std::memcpy(square.pixels.data(), pixels, square.pixels.size());
    pixels += square.pixels.size();
    out.put_square(i, std::move(square));
  }
  return {};
}

}  // namespace iconmill
