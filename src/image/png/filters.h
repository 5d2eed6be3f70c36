#pragma once
// PNG's row filters: reversed for the decoder at every filter step
// (unfilter.cc), and chosen and applied for the encoder's RGBA8 rows
// (filter.cc). Each routine has a plain twin built everywhere and, where the
// compiler targets SSE2, an _sse2 one that gives the same bytes; the
// choosers without a suffix take the SSE2 one when it is there.

#include <cstddef>
#include <cstdint>

namespace iconmill::png {

// Reverses filter `type` on one row of `n` bytes in place; false when `type`
// is not one of PNG's five (0 to 4). `prev` is the row above, unfiltered
// (zeros above a pass's first row), and does not overlap `row`.
using unfilter_fn = bool (*)(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n);
// Reverses the filters of two consecutive rows of `n` bytes at once, `second`
// the row below `first`, `prev` the one above `first`; each routine is for
// one pair of filter types.
using unfilter_two_fn = void (*)(uint8_t* first, uint8_t* second, const uint8_t* prev, size_t n);

// Reverses one filter on consecutive rows of `n` bytes, each after its
// filter byte (`n + 1` bytes apart) from `first`; `prev` as above.
using unfilter_rows_fn = void (*)(uint8_t* first, const uint8_t* prev, size_t n);

// The routine for rows whose bytes are filtered against the byte `step`
// before them: header::filter_step(), 1, 2, 3, 4, 6 or 8; a row's length is
// then a multiple of `step`.
unfilter_fn unfilter_row_plain_for(unsigned step);

// Unfilters the next rows of a pass in place: the first of the `left` rows
// at `data` (each its filter byte and `n` bytes, `prev` the one above), and
// as many after it as the routines take together. Returns how many, 0 when
// the first row's filter type is unknown (nothing is then changed).
size_t unfilter_next_rows_plain(uint8_t* data, size_t left, const uint8_t* prev, size_t n,
                                unsigned step);

#if defined(__SSE2__)
unfilter_fn unfilter_row_sse2_for(unsigned step);
// The routine for two rows filtered with `first` and `second`, for Sub,
// Average and Paeth at steps 3 and 4; null for other rows, which go one by
// one (Up and None rows vectorise on their own).
unfilter_two_fn unfilter_two_rows_sse2_for(unsigned step, uint8_t first, uint8_t second);
// The routine for `count` consecutive rows all filtered with `type`, from
// min_run to max_run of them: Average and Paeth at step 4; null for the
// others. A pair of rows is quicker through unfilter_two_rows_sse2_for().
inline constexpr unsigned min_run = 3, max_run = 8;
unfilter_rows_fn unfilter_rows_sse2_for(unsigned step, uint8_t type, unsigned count);
// Runs of up to max_run rows of a type that unfilter_rows_sse2_for() takes
// go together, then pairs that unfilter_two_rows_sse2_for() takes, the rest
// one by one.
size_t unfilter_next_rows_sse2(uint8_t* data, size_t left, const uint8_t* prev, size_t n,
                               unsigned step);

inline unfilter_fn unfilter_row_for(unsigned step) { return unfilter_row_sse2_for(step); }
inline size_t unfilter_next_rows(uint8_t* data, size_t left, const uint8_t* prev, size_t n,
                                 unsigned step) {
  return unfilter_next_rows_sse2(data, left, prev, n, step);
}
#else
inline unfilter_fn unfilter_row_for(unsigned step) { return unfilter_row_plain_for(step); }
// Plain code takes rows one by one.
inline size_t unfilter_next_rows(uint8_t* data, size_t left, const uint8_t* prev, size_t n,
                                 unsigned step) {
  return unfilter_next_rows_plain(data, left, prev, n, step);
}
#endif

// Filters one RGBA8 row of `n` bytes with each of the five PNG filters and
// keeps the one whose bytes, read as signed, have the smallest sum of
// magnitudes, the lowest type of those that tie: the usual heuristic, and a
// good one for icons' mix of flat areas and gradients. `prev` is the row
// above, all zero for the first; `out` gets the filter type byte and then
// the n filtered bytes.
void filter_row_plain(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out);

#if defined(__SSE2__)
void filter_row_sse2(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out);

inline void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  filter_row_sse2(row, prev, n, out);
}
#else
inline void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  filter_row_plain(row, prev, n, out);
}
#endif

}  // namespace iconmill::png
