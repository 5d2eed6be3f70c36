#pragma once
// The decision a parent makes each time it looks at a worker busy with a
// request, where the system does not enforce a bound by itself: on Windows
// the parent watches the processor time, the resident memory and the wall
// time (a job object's own accounting of processor time is not kept by
// every system that runs Windows programs: Wine's is not).

#include <chrono>
#include <cstdint>

#include "image/sys/bounded_child.h"

namespace iconmill {

// What a request has used so far.
struct worker_use {
  std::chrono::steady_clock::duration cpu;  // processor time, user and system
  uint64_t resident_bytes;
  std::chrono::steady_clock::duration wall;
};

// The bound that `use` oversteps (memory first, then processor time, then
// wall time), or `finished` while it is within all of them.
inline child_outcome::kind_t overstepped(const worker_use& use, const child_limits& limits) {
  if (use.resident_bytes > limits.resident_bytes) return child_outcome::memory;
  if (use.cpu > std::chrono::seconds(limits.cpu_seconds)) return child_outcome::cpu_time;
  if (use.wall > std::chrono::seconds(limits.wall_seconds)) return child_outcome::wall_time;
  return child_outcome::finished;
}

}  // namespace iconmill
