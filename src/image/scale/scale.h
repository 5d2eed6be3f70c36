#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "image/picture.h"
#include "image/row_sink.h"

namespace iconmill {

// Renders a picture into squares of each of `sizes` as if the artwork had
// been drawn natively at that size: an exact area average (every target
// pixel is the mean of the source area it covers, partial pixels weighted by
// their coverage) of premultiplied sRGB values, un-premultiplied at the end
// (colour 0 where alpha rounds to 0). A source that is not square is fitted
// whole and centred, with transparent padding. Enlarging follows the same
// rule, so pixel art grows as crisp blocks, blended only where a block edge
// falls inside a target pixel.
//
// Rows are consumed as the decoder delivers them and are not kept: only a
// few full-width rows of accumulators per size that is computed from the
// source. A size whose double is also asked for is computed from that
// double's premultiplied sums (each of its pixels covers exactly 2x2 of
// them), so 256, 128, 64, 32 and 16 cost one pass over the source and 48
// another.
class square_scaler final : public icon_sink {
 public:
  // Every size must be at least 1.
  explicit square_scaler(std::span<const uint32_t> sizes);
  ~square_scaler();
  square_scaler(const square_scaler&) = delete;
  square_scaler& operator=(const square_scaler&) = delete;

  // May throw std::bad_alloc (a few rows of the source's width in floats).
  error begin(uint32_t width, uint32_t height) override;
  void row(const uint8_t* rgba) override;
  std::span<const uint32_t> sizes() const override;
  // A square drawn by the input itself takes the place of the scaled one.
  void put_square(size_t index, rgba_picture&& square) override;
  // Once every row has arrived: the squares, in the order of `sizes`. A size
  // that was neither scaled (no rows came) nor put is an empty picture.
  std::vector<rgba_picture> finish();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// What square_scaler holds for a source of width x height, at most, with
// the icon's sizes (two of them computed from the source, none over 256):
// a row of premultiplied floats, each computed size's weights across and
// down, the count of rows each source row feeds while begin() sets up, and
// the squares themselves. Decoders count it in their reckoning (limits.h).
uint64_t scaler_held_bytes(uint64_t width, uint64_t height);

// The same for a picture in memory. `source` must not be empty.
std::vector<rgba_picture> scale_to_squares(const rgba_picture& source,
                                           std::span<const uint32_t> sizes);

}  // namespace iconmill
