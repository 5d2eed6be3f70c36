#pragma once
// PNG's row filters: reversed for the decoder (unfilter.cc), and chosen and
// applied for the encoder (filter.cc).

#include <cstddef>
#include <cstdint>

namespace iconmill::png {

using unfilter_fn = bool (*)(uint8_t, uint8_t*, const uint8_t*, size_t);
using unfilter_two_fn = void (*)(uint8_t*, uint8_t*, const uint8_t*, size_t);

// The routine for two rows of filter types `first` and `second`, or null
// where there is none (Up and None rows vectorise on their own).
unfilter_two_fn unfilter_two_for(unsigned step, uint8_t first, uint8_t second);

unfilter_fn unfilter_for(unsigned step);

// Filters one RGBA8 row with each of the five PNG filters and keeps the one
// whose bytes, read as signed, have the smallest sum of magnitudes. `prev` is
// the row above, all zero for the first; `out` gets the filter type byte and
// the row's filtered bytes.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out);

}  // namespace iconmill::png
