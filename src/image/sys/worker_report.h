#pragma once
// How a worker's task (bounded_child.h) answers one request in its shared
// memory, and how a request that never came back is worded: the same for
// every task, named by the format and what the worker does with it.

#include <cstdint>
#include <string>

#include "image/error.h"
#include "image/sys/bounded_child.h"

namespace iconmill {

// The task's answer: done is set last, so a report a worker died writing
// is not taken.
struct worker_report {
  bool done;
  error_code code;
  uint32_t detail_length;
  char detail[1000];

  void put(const error& e);  // in the worker
  error taken() const;       // in the parent, once done
};

// What a task is, for the messages: format "SVG", doing "drawing" (and the
// infinitive "draw"), library "librsvg".
struct worker_words {
  const char* format;
  const char* doing;
  const char* to_do;
  const char* library;
};

// The failure of a request that did not finish: "picture too large: SVG:
// drawing it takes more than 30 s of processor time (the most one SVG may
// take)", and the like for each way a worker ends.
error worker_failure(const child_outcome& outcome, const child_limits& limits,
                     const worker_words& words);

}  // namespace iconmill
