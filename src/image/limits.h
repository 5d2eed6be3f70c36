#pragma once
// What the tool accepts. One conversion holds at most memory_budget: each
// decoder reckons what reading a picture would hold (its buffers, the input
// file where that is held, the rows that the scaler keeps) and checks it
// with check_held() before it allocates. There is no limit on a side of its
// own: a picture far wider or taller than any real one is refused by the
// budget, through the scaler's rows (scaler_held_bytes(), scale.h).

#include <cstddef>
#include <cstdint>

#include "image/error.h"

namespace iconmill {

inline constexpr uint64_t max_input_bytes = uint64_t{256} << 20;

// What one conversion may hold at once while it reads a picture.
inline constexpr uint64_t memory_budget = uint64_t{1} << 30;

// The most pixels a picture may have, a bound on work rather than memory:
// formats that are read as a stream (PNG, baseline JPEG, a GIF's screen) cost
// a few rows whatever their size, and a 256 MiB PNG could otherwise ask for
// two million megapixels, hours of scaling. 1024 megapixels take some
// seconds; cameras make 200.
inline constexpr uint64_t max_area = uint64_t{1} << 30;

// The old limits, still given to libavif and libheif (yuv/), which allocate
// their planes themselves, until those readers reckon them with check_held().
inline constexpr uint32_t max_side = 32768;
inline constexpr uint64_t max_pixels = uint64_t{64} << 20;

// An SVG document's text, as stored or as inflated from SVGZ. librsvg holds
// the whole document tree while drawing it; SECURITY.md says what the
// largest ones cost.
inline constexpr size_t max_svg_bytes = size_t{32} << 20;

// ok; empty_picture for a zero side; picture_too_large over max_area, or
// when the scaler's rows for such a picture alone exceed the budget (as
// check_held(width, height, 0)). The dimensions are in the detail.
error check_dimensions(uint64_t width, uint64_t height);

// ok, or picture_too_large where reading a picture of width x height would
// hold `bytes` (its decoder's reckoning, made before it allocates) beyond
// memory_budget, counted with what is held elsewhere (held_elsewhere), the
// scaler's rows for that picture and program_reserve.
error check_held(uint64_t width, uint64_t height, uint64_t bytes);

// What the budget leaves once `bytes` and the rest that check_held() counts
// are held: 0 where they exceed it. For a library that bounds its own
// allocations (libjpeg's max_memory_to_use).
uint64_t budget_left(uint64_t width, uint64_t height, uint64_t bytes);

// The program itself, its libraries' tables, the icon being written: what a
// conversion holds whatever its picture, within the budget.
inline constexpr uint64_t program_reserve = uint64_t{24} << 20;

// While one lives, `bytes` held by a caller (the input file, an icon's
// decoded entry) count in every check_held(). Scopes nest; one conversion
// at a time, on one thread.
class held_elsewhere {
 public:
  explicit held_elsewhere(uint64_t bytes);
  ~held_elsewhere();
  held_elsewhere(const held_elsewhere&) = delete;
  held_elsewhere& operator=(const held_elsewhere&) = delete;

 private:
  uint64_t bytes_;
};

// a + b, or UINT64_MAX where that overflows: for reckonings.
constexpr uint64_t add_held(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
// a * b, or UINT64_MAX where that overflows.
constexpr uint64_t times_held(uint64_t a, uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// file_too_large for an input of `bytes`, over max_input_bytes.
error input_too_large(uint64_t bytes);

}  // namespace iconmill
