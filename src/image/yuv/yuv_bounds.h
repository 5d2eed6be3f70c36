#pragma once
// The bounds on decoding one AVIF or HEIF picture in its worker
// (decoding_worker.h), the same for both: each decodes a picture of up to
// 64 megapixels with its codec's planes and our conversion's rows.

#include <cstdint>

#include "image/limits.h"
#include "image/sys/bounded_child.h"

namespace iconmill {

// Measured at 8192 x 8192: a HEIC of heif-enc -q 50 takes 8.1 s of processor
// time and 381 MiB resident; an AVIF of 12 bits, 4:4:4 with alpha, 8.3 s and
// 566 MiB (8 bits 4:2:0: 4.6 s, 240 MiB). A picture asked for as rows adds
// 256 MiB in the shared memory. The processor time leaves over three times
// the measured for a slower machine; the resident memory is the budget of
// one conversion (limits.h), almost twice the measured; the wall time, a
// backstop for a worker that waits rather than computes, four times the
// processor time's (a HEIC took 33 s at load 25).
inline constexpr child_limits yuv_decoding_limits{30, memory_budget, uint64_t{4} << 30, 120};

}  // namespace iconmill
