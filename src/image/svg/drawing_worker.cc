/*
 * Lays out a drawing worker's shared memory and carries a request through it. draw_in_worker, in
 * the parent, checks that the sizes and the document fit, writes them into the block, clears the
 * report's done flag and runs the worker. serve_drawing, in the worker, zeroes the pixel area the
 * sizes need, calls the format's draw function and puts its result in the report. The parent then
 * copies the squares out one after another, in the order of the sizes. The block holds the request
 * at 0, the report at 4096, the pixels at 8192, and the document after room for sixteen 256 × 256
 * RGBA squares.
 */
#include "image/svg/drawing_worker.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "image/picture.h"

namespace iconmill {

namespace {

// The shared memory of a drawing worker: a request (the sizes and the
// document), the report of how it went, and the squares' pixels.
struct drawing_request {
  uint32_t size_count;
  uint32_t sizes[16];
  uint64_t document_length;
};
constexpr size_t report_offset = 4096;
constexpr size_t pixels_offset = 8192;
// All requested squares together must fit here. For example, sizes 16, 32, 48 and 256 take (256 +
// 1024 + 2304 + 65536) × 4 = 276480 bytes.
constexpr size_t pixels_capacity = 16 * 256 * 256 * 4;
constexpr size_t document_offset = pixels_offset + pixels_capacity;
static_assert(sizeof(drawing_request) <= report_offset);
static_assert(report_offset + sizeof(worker_report) <= pixels_offset);

}  // namespace

size_t drawing_shared_bytes(size_t max_document_bytes) {
  return document_offset + max_document_bytes;
}

void serve_drawing(uint8_t* shared, draw_document_function draw) {
  const auto& request = *reinterpret_cast<const drawing_request*>(shared);
  auto& report = *reinterpret_cast<worker_report*>(shared + report_offset);
  uint8_t* pixels = shared + pixels_offset;
  // Only the bytes of the requested squares are cleared; draw_in_worker has already checked this
  // same sum against pixels_capacity.
  size_t bytes = 0;
  for (uint32_t i = 0; i < request.size_count; ++i) {
    bytes += size_t{request.sizes[i]} * request.sizes[i] * 4;
  }
  std::memset(pixels, 0, bytes);  // cairo draws over what is there
  report.put(draw({shared + document_offset, request.document_length},
                  {request.sizes, request.size_count}, pixels));
}

error draw_in_worker(bounded_worker& worker, const drawing_bounds& bounds,
                     std::span<const uint8_t> document, icon_sink& out) {
  const std::string format = bounds.words.format;
  const std::span<const uint32_t> sizes = out.sizes();
  if (sizes.empty()) {
    return make_error(error_code::unsupported_image,
                      format + ": a drawing is made at each icon size, not decoded to one picture");
  }
  size_t bytes = 0;
  for (const uint32_t size : sizes) bytes += size_t{size} * size * 4;
  // At most 16 sizes fit the request, their squares must fit the pixel area, and the document must
  // fit after document_offset in a block made by drawing_shared_bytes.
  if (sizes.size() > std::size(drawing_request{}.sizes) || bytes > pixels_capacity ||
      document.size() > bounds.max_document_bytes) {
    return make_error(error_code::unsupported_image,
                      format + ": more or larger sizes than drawn here");
  }
  uint8_t* shared = worker.shared();
  if (shared) {
    auto& request = *reinterpret_cast<drawing_request*>(shared);
    request.size_count = uint32_t(sizes.size());
    std::copy(sizes.begin(), sizes.end(), request.sizes);
    request.document_length = document.size();
    std::memcpy(shared + document_offset, document.data(), document.size());
    // Cleared before each run so that a report left from an earlier request is not taken for this
    // one.
    reinterpret_cast<worker_report*>(shared + report_offset)->done = false;
  }
  const child_outcome outcome = worker.run();
  const auto* report = reinterpret_cast<const worker_report*>(shared + report_offset);
  // A worker that exits normally without putting its report counts as failed, just like one that
  // is stopped.
  if (outcome.kind != child_outcome::finished || !report->done) {
    return worker_failure(outcome, bounds.limits, bounds.words);
  }
  if (error e = report->taken()) return e;
  const uint8_t* pixels = shared + pixels_offset;
  // The squares lie back to back with no gaps, so each one starts where the one before ended; i
  // tells the sink which size it is.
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
