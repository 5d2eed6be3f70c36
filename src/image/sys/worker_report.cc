/*
 * Writes and reads a worker_report, the answer a worker leaves in shared memory, and words each
 * way a worker can end without one as an error. put cuts the detail to the fixed buffer and sets
 * done last. taken rebuilds the error in the parent, clamping the length again because the shared
 * memory holds whatever the worker wrote. worker_failure builds its messages from the format, the
 * activity, the infinitive and the library in worker_words.
 */
#include "image/sys/worker_report.h"

#include <algorithm>
#include <cstring>

namespace iconmill {

namespace {

// A worker that died of a signal with more resident than this was most
// likely refused memory at the address space backstop (Rust code aborts
// when an allocation fails) rather than faulting.
constexpr long out_of_memory_rss_kib = 256 << 10;

}  // namespace

void worker_report::put(const error& e) {
  code = e.code;
  // A detail longer than 1000 bytes keeps its first 1000; no terminating zero is stored, since
  // detail_length marks the end.
  detail_length = uint32_t(std::min(e.detail.size(), sizeof detail));
  std::memcpy(detail, e.detail.data(), detail_length);
  done = true;
}

error worker_report::taken() const {
  if (code == error_code::ok) return {};
  // A stored length above 1000 still reads only within detail.
  return make_error(code, std::string(detail, std::min<size_t>(detail_length, sizeof detail)));
}

error worker_failure(const child_outcome& outcome, const child_limits& limits,
                     const worker_words& w) {
  // With format "SVG" and doing "drawing" this gives "SVG: drawing it ", which each bound's words
  // follow.
  const std::string it = std::string(w.format) + ": " + w.doing + " it ";
  const std::string limit_words = std::string(" (the most one ") + w.format + " may take)";
  switch (outcome.kind) {
    case child_outcome::finished:
      return damaged(w.format, std::string("the ") + w.doing + " ended without a report");
    case child_outcome::threw:
      return make_error(error_code::out_of_memory, w.format);
    case child_outcome::cpu_time:
      return make_error(error_code::picture_too_large, it + "takes more than " +
                                                           std::to_string(limits.cpu_seconds) +
                                                           " s of processor time" + limit_words);
    case child_outcome::wall_time:
      return make_error(
          error_code::picture_too_large,
          it + "takes more than " + std::to_string(limits.wall_seconds) + " s" + limit_words);
    case child_outcome::memory:
      // Whole MiB, rounded down: a bound of 1.5 GiB reads as 1536.
      return make_error(error_code::picture_too_large,
                        it + "needs more than " + std::to_string(limits.resident_bytes >> 20) +
                            " MiB of memory" + limit_words);
    case child_outcome::signalled:
      // 256 << 10 KiB is 256 MiB: a worker that died of a signal at or above that is reported as
      // too large, below it as damaged.
      if (outcome.peak_rss_kib >= out_of_memory_rss_kib) {
        return make_error(error_code::picture_too_large,
                          it + "needs more memory than it may have" + limit_words);
      }
      return damaged(w.format, std::string(w.library) + " stopped on " + ending_text(outcome));
    case child_outcome::not_started:
      return make_error(
          error_code::out_of_memory,
          std::string(w.format) + ": cannot start a process to " + w.to_do + " it: " + outcome.why);
  }
  // Reached only for a kind outside the cases above.
  return damaged(w.format, std::string("the ") + w.doing + " ended unexpectedly");
}

}  // namespace iconmill
