#include "image/sys/decoding_worker.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "image/limits.h"
#include "image/picture.h"
#include "image/scale/scale.h"

namespace iconmill {

namespace {

// The shared memory: the request, the report, then the squares, the file
// and the picture's rows, each in a region of its own (the decoder reads
// the file while it writes rows). Pages are touched only as far as each is
// used, so its size is an address range, not memory held.
struct decoding_request {
  uint64_t file_length;
  uint32_t size_count;  // 0: the rows are asked for
  uint32_t sizes[16];
};
struct decoding_report {
  uint32_t width, height;  // the picture's, in rows
  worker_report outcome;
};
constexpr size_t report_offset = 4096;
constexpr size_t squares_offset = 8192;
constexpr size_t squares_capacity = 16 * 256 * 256 * 4;
constexpr size_t file_offset = squares_offset + squares_capacity;
constexpr size_t picture_offset = file_offset + max_input_bytes;
static_assert(sizeof(decoding_request) <= report_offset);
static_assert(report_offset + sizeof(decoding_report) <= squares_offset);

// In the worker: the rows written into the picture's region.
class shared_rows final : public row_sink {
 public:
  shared_rows(uint8_t* picture, decoding_report& report) : next_(picture), report_(report) {}
  error begin(uint32_t width, uint32_t height) override {
    if (error e = check_dimensions(width, height)) return e;
    report_.width = width;
    report_.height = height;
    stride_ = size_t{width} * 4;
    rows_left_ = height;
    return {};
  }
  void row(const uint8_t* rgba) override {
    if (rows_left_ == 0) return;
    std::memcpy(next_, rgba, stride_);
    next_ += stride_;
    --rows_left_;
  }

 private:
  uint8_t* next_;
  decoding_report& report_;
  size_t stride_ = 0;
  uint32_t rows_left_ = 0;
};

// In the worker: the squares scaled from the rows, copied out one after
// another.
error decode_squares(row_decoder decode, std::span<const uint8_t> file,
                     std::span<const uint32_t> sizes, uint8_t* squares) {
  square_scaler scaler(sizes);
  if (error e = decode(file, scaler)) return e;
  for (const rgba_picture& square : scaler.finish()) {
    if (square.width == 0) return make_error(error_code::empty_picture, "nothing was decoded");
    std::memcpy(squares, square.pixels.data(), square.pixels.size());
    squares += square.pixels.size();
  }
  return {};
}

// Fuzzing builds decode in this process and start no worker.
#if !defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
constexpr size_t shared_bytes = picture_offset + max_pixels * 4;

bool squares_fit(std::span<const uint32_t> sizes) {
  size_t bytes = 0;
  for (const uint32_t size : sizes) bytes += size_t{size} * size * 4;
  return sizes.size() <= std::size(decoding_request{}.sizes) && bytes <= squares_capacity;
}

// The task's worker, started at its first request.
bounded_worker& worker_of(const decoding_task& task) {
  struct started {
    const decoding_task* task;
    std::unique_ptr<bounded_worker> worker;
  };
  static std::vector<started> workers;
  for (started& s : workers) {
    if (s.task == &task) return *s.worker;
  }
  workers.push_back(
      {&task, std::make_unique<bounded_worker>(task.task, shared_bytes, task.limits)});
  return *workers.back().worker;
}

// Sends the request and waits for its report: empty when the rows or the
// squares are in the shared memory.
error request(const decoding_task& task, std::span<const uint8_t> bytes,
              std::span<const uint32_t> sizes, const uint8_t*& shared) {
  if (bytes.size() > max_input_bytes) return input_too_large(bytes.size());
  bounded_worker& worker = worker_of(task);
  uint8_t* memory = worker.shared();
  if (memory) {
    auto& r = *reinterpret_cast<decoding_request*>(memory);
    r.file_length = bytes.size();
    r.size_count = uint32_t(sizes.size());
    std::copy(sizes.begin(), sizes.end(), r.sizes);
    // The file may have been read in place (worker_file_room()).
    if (bytes.data() != memory + file_offset) {
      std::memcpy(memory + file_offset, bytes.data(), bytes.size());
    }
    reinterpret_cast<decoding_report*>(memory + report_offset)->outcome.done = false;
  }
  const child_outcome outcome = worker.run();
  const auto* report = reinterpret_cast<const decoding_report*>(memory + report_offset);
  if (outcome.kind != child_outcome::finished || !report->outcome.done) {
    return worker_failure(outcome, task.limits, task.words);
  }
  shared = memory;
  return report->outcome.taken();
}

#endif

}  // namespace

void serve_decoding(row_decoder decode, uint8_t* shared) {
  const auto& r = *reinterpret_cast<const decoding_request*>(shared);
  auto& report = *reinterpret_cast<decoding_report*>(shared + report_offset);
  const std::span<const uint8_t> file{shared + file_offset, size_t(r.file_length)};
  report.width = report.height = 0;
  error e;
  if (r.size_count > 0) {
    e = decode_squares(decode, file, {r.sizes, r.size_count}, shared + squares_offset);
  } else {
    shared_rows rows(shared + picture_offset, report);
    e = decode(file, rows);
  }
  report.outcome.put(e);
}

std::span<uint8_t> worker_file_room(const decoding_task& task) {
#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
  (void)task;
  return {};
#else
  uint8_t* memory = worker_of(task).shared();
  if (!memory) return {};
  return {memory + file_offset, size_t(max_input_bytes)};
#endif
}

error decode_rows_in_worker(const decoding_task& task, std::span<const uint8_t> bytes,
                            row_sink& out) {
#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
  return task.decode(bytes, out);
#else
  const uint8_t* shared = nullptr;
  if (error e = request(task, bytes, {}, shared)) return e;
  const auto& report = *reinterpret_cast<const decoding_report*>(shared + report_offset);
  if (error e = check_dimensions(report.width, report.height)) return e;
  if (error e = out.begin(report.width, report.height)) return e;
  const size_t stride = size_t{report.width} * 4;
  const uint8_t* row = shared + picture_offset;
  for (uint32_t y = 0; y < report.height; ++y, row += stride) out.row(row);
  return {};
#endif
}

error decode_in_worker(const decoding_task& task, std::span<const uint8_t> bytes, icon_sink& out) {
#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
  return task.decode(bytes, out);
#else
  const std::span<const uint32_t> sizes = out.sizes();
  if (sizes.empty() || !squares_fit(sizes)) return decode_rows_in_worker(task, bytes, out);
  const uint8_t* shared = nullptr;
  if (error e = request(task, bytes, sizes, shared)) return e;
  const uint8_t* pixels = shared + squares_offset;
  for (size_t i = 0; i < sizes.size(); ++i) {
    rgba_picture square;
    if (error e = allocate_picture(sizes[i], sizes[i], square)) return e;
    std::memcpy(square.pixels.data(), pixels, square.pixels.size());
    pixels += square.pixels.size();
    out.put_square(i, std::move(square));
  }
  return {};
#endif
}

}  // namespace iconmill
