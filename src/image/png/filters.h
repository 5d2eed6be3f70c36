#pragma once
// PNG's row filters reversed, for the decoder.

#include <cstddef>
#include <cstdint>

namespace iconmill::png {

using unfilter_fn = bool (*)(uint8_t, uint8_t*, const uint8_t*, size_t);
using unfilter_two_fn = void (*)(uint8_t*, uint8_t*, const uint8_t*, size_t);

// The routine for two rows of filter types `first` and `second`, or null
// where there is none (Up and None rows vectorise on their own).
unfilter_two_fn unfilter_two_for(unsigned step, uint8_t first, uint8_t second);

unfilter_fn unfilter_for(unsigned step);

}  // namespace iconmill::png
