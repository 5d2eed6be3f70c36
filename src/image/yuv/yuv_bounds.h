#pragma once
// The bounds on decoding one AVIF or HEIF picture in its worker
// (decoding_worker.h), the same for both: each decodes a picture of up to
// 64 megapixels with its codec's planes and our conversion's rows.

#include <cstdint>

#include "image/sys/bounded_child.h"

namespace iconmill {

// MEASURED
inline constexpr child_limits yuv_decoding_limits{30, uint64_t{1536} << 20, uint64_t{4} << 30,
                                                  60};

}  // namespace iconmill
