#include "image/scale/scale.h"

#include <algorithm>
#include <cstddef>

#include "image/limits.h"
#include "image/scale/kernels.h"

namespace iconmill {

namespace {

using scaling::axis_map;
using scaling::kernel_set;
using scaling::span;

// `extent` source pixels, drawn `scale` target pixels wide each, starting
// `shift` target pixels in from the edge of `size` target pixels.
axis_map map_axis(uint32_t extent, uint32_t size, double scale, double shift) {
  axis_map m;
  m.first.resize(size);
  m.count.resize(size);
  m.offset.resize(size);
  for (uint32_t t = 0; t < size; ++t) {
    const double lo = std::clamp((t - shift) / scale, 0.0, double(extent));
    const double hi = std::clamp((t + 1 - shift) / scale, 0.0, double(extent));
    m.offset[t] = uint32_t(m.weight.size());
    m.first[t] = std::min(uint32_t(lo), extent - 1);
    uint32_t n = 0;
    for (uint32_t i = m.first[t]; i < extent && i < hi; ++i) {
      const double overlap = std::min(hi, i + 1.0) - std::max(lo, double(i));
      if (overlap <= 0) continue;
      if (n == 0) m.first[t] = i;
      m.weight.push_back(float(overlap * scale));
      ++n;
    }
    m.count[t] = n;
  }
  return m;
}

// One square being built. Its rows of premultiplied sums arrive in order,
// from the source or from the square of twice its size, and are turned into
// bytes at once; a square that has a half-size child also hands each pair
// of rows on to it, averaged.
struct square {
  uint32_t size = 0;
  int parent = -1;  // index of the square of twice this size, if built from it
  int child = -1;   // index of the square of half this size, if built from this
  uint32_t rows_done = 0;
  // An even row's horizontal pair sums, for the child, zero outside
  // pending_lit.
  std::vector<float> pending;
  span pending_lit;
  rgba_picture out;  // zero bytes until written
};

// The routines of a kernel set; where SSE2 is not built, `sse2` gives the
// plain ones.
struct kernel_fns {
  span (*premultiply_row)(const uint8_t* rgba, uint32_t width, float* out);
  span (*resample_across)(const axis_map& cols, float whole, const float* row, span lit,
                          float* out);
  // Null where uniform maps take resample_across too.
  span (*resample_uniform)(const scaling::uniform_map& cols, float whole, const float* row,
                           span lit, float* out);
  void (*unpremultiply_row)(const float* sums, uint32_t width, uint8_t* rgba);
  void (*weigh_row)(float w, const float* across, uint32_t width, float* acc);
  void (*add_weighted_row)(float w, const float* across, uint32_t width, float* acc);
  void (*pair_sums)(const float* sums, uint32_t width, float* pending);
  void (*average_pairs)(const float* sums, uint32_t width, float* pending);
};

// The general routines, every pixel held and every sum computed.
span premultiply_every_pixel(const uint8_t* rgba, uint32_t width, float* out) {
  scaling::premultiply_row_plain(rgba, width, out);
  return {0, width};
}

span resample_every_pixel(const axis_map& cols, float whole, const float* row, span, float* out) {
  scaling::resample_across_plain(cols, whole, row, out);
  return {0, uint32_t(cols.count.size())};
}

const kernel_fns& kernels_of([[maybe_unused]] kernel_set set) {
  static constexpr kernel_fns general{premultiply_every_pixel,
                                      resample_every_pixel,
                                      nullptr,
                                      scaling::unpremultiply_row_plain,
                                      scaling::weigh_row_plain,
                                      scaling::add_weighted_row_plain,
                                      scaling::pair_sums_plain,
                                      scaling::average_pairs_plain};
  static constexpr kernel_fns plain{
      scaling::premultiply_lit_plain,  scaling::resample_lit_plain,
      scaling::resample_uniform_plain, scaling::unpremultiply_row_plain,
      scaling::weigh_row_plain,        scaling::add_weighted_row_plain,
      scaling::pair_sums_plain,        scaling::average_pairs_plain};
#if defined(__SSE2__)
  static constexpr kernel_fns sse2{scaling::premultiply_lit_sse2,  scaling::resample_lit_sse2,
                                   scaling::resample_uniform_sse2, scaling::unpremultiply_row_sse2,
                                   scaling::weigh_row_sse2,        scaling::add_weighted_row_sse2,
                                   scaling::pair_sums_sse2,        scaling::average_pairs_sse2};
#if defined(ICONMILL_AVX2)
  static constexpr kernel_fns avx2{scaling::premultiply_lit_avx2,  scaling::resample_lit_avx2,
                                   scaling::resample_uniform_avx2, scaling::unpremultiply_row_sse2,
                                   scaling::weigh_row_avx2,        scaling::add_weighted_row_avx2,
                                   scaling::pair_sums_sse2,        scaling::average_pairs_sse2};
  if (set == kernel_set::avx2 && scaling::avx2_usable()) return avx2;
#endif
  if (set == kernel_set::sse2 || set == kernel_set::avx2) return sse2;
#endif
  return set == kernel_set::general ? general : plain;
}

// The smallest span holding both.
span hull(span a, span b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.begin, b.begin), std::max(a.end, b.end)};
}

void emit_row(const kernel_fns& kernels, std::vector<square>& squares, size_t index,
              const float* sums, span lit);

// Sums for a square's child from a pair of its rows, zero outside `lit`:
// the mean of each 2x2 block, the area that the child's pixel covers
// exactly (same fitting, same centring). Outside both rows' spans the pair
// sums and their mean are zeros, which the child's row already holds.
void pass_to_child(const kernel_fns& kernels, std::vector<square>& squares, const square& s,
                   const float* sums, span lit) {
  square& child = squares[size_t(s.child)];
  const uint32_t n = child.size;
  float* pending = child.pending.data();
  // The child pixels that pixels of `lit` fall in.
  const span pairs = lit.empty() ? span{} : span{lit.begin / 2, std::min((lit.end + 1) / 2, n)};
  if (s.rows_done % 2 == 0) {
    const span old = child.pending_lit;
    if (!old.empty()) std::fill(pending + old.begin * 4, pending + old.end * 4, 0.0f);
    if (!pairs.empty()) {
      kernels.pair_sums(sums + pairs.begin * 8, pairs.end - pairs.begin, pending + pairs.begin * 4);
    }
    child.pending_lit = pairs;
    return;
  }
  // Where only the row above has sums, this row's are zeros.
  const span both = hull(child.pending_lit, pairs);
  if (pairs.empty()) {
    kernels.average_pairs(nullptr, both.end - both.begin, pending + both.begin * 4);
  } else {
    kernels.average_pairs(nullptr, pairs.begin - both.begin, pending + both.begin * 4);
    kernels.average_pairs(sums + pairs.begin * 8, pairs.end - pairs.begin,
                          pending + pairs.begin * 4);
    kernels.average_pairs(nullptr, both.end - pairs.end, pending + pairs.end * 4);
  }
  child.pending_lit = both;
  emit_row(kernels, squares, size_t(s.child), pending, both);
}

// The next row of square `index`, as premultiplied sums that are zero
// outside `lit` (null for a row of padding, all zero, `lit` empty).
void emit_row(const kernel_fns& kernels, std::vector<square>& squares, size_t index,
              const float* sums, span lit) {
  square& s = squares[index];
  if (s.rows_done >= s.size) return;
  if (!lit.empty()) {
    uint8_t* out = s.out.pixels.data() + (size_t{s.rows_done} * s.size + lit.begin) * 4;
    kernels.unpremultiply_row(sums + size_t{lit.begin} * 4, lit.end - lit.begin, out);
  }
  if (s.child >= 0) pass_to_child(kernels, squares, s, sums, lit);
  ++s.rows_done;
}

// One square computed from the source. Source rows are consumed in order:
// each is first resampled across, to the square's width, then added with
// its vertical weight into the accumulator of every target row it feeds; a
// target row whose last source row has been added is emitted. The target
// rows being built at any time are exactly those fed by the current source
// row, so a small ring of accumulators serves (two rows when reducing).
// Rows finish in order, since each one's last source row is no earlier than
// the one's above.
struct source_job {
  size_t square = 0;
  axis_map columns, rows;
  bool uniform = false;
  scaling::uniform_map uniform_columns;  // columns, where uniform
  uint32_t next_row = 0;                 // first target row not yet emitted
  uint32_t ring_size = 0;
  std::vector<float> ring;     // ring_size accumulators of the square's width * 4
  std::vector<span> ring_lit;  // where each accumulator may be nonzero
  std::vector<float> across;   // the current source row, resampled across
  float whole = 0;             // the weight of a source pixel wholly inside a target pixel
};

// Source row y, premultiplied, held within `lit` (its other pixels
// transparent). An accumulator is whole, zeros outside its span: a weight
// times a zero adds nothing, and a first row of zeros is zeros.
void add_row(const kernel_fns& kernels, std::vector<square>& squares, source_job& job,
             const float* row, span lit, uint32_t y) {
  const axis_map& rows = job.rows;
  const uint32_t size = uint32_t(rows.count.size());
  const size_t row_floats = size_t{size} * 4;
  bool resampled = false;
  span across_lit;
  // Target rows fed by source row y: from the oldest unfinished one onwards.
  for (uint32_t t = job.next_row; t < size; ++t) {
    if (rows.count[t] == 0) {  // padding, emitted in its turn
      if (t == job.next_row) {
        emit_row(kernels, squares, job.square, nullptr, {});
        ++job.next_row;
      }
      continue;
    }
    if (rows.first[t] > y) break;
    if (!resampled) {
      if (!lit.empty()) {
        across_lit =
            job.uniform && kernels.resample_uniform
                ? kernels.resample_uniform(job.uniform_columns, job.whole, row, lit,
                                           job.across.data())
                : kernels.resample_across(job.columns, job.whole, row, lit, job.across.data());
      }
      resampled = true;
    }
    const float* across = job.across.data();
    const uint32_t k = y - rows.first[t];
    float* acc = job.ring.data() + (t % job.ring_size) * row_floats;
    span& acc_lit = job.ring_lit[t % job.ring_size];
    const float w = rows.weight[rows.offset[t] + k];
    const size_t b = size_t{across_lit.begin} * 4;
    const uint32_t pixels = across_lit.end - across_lit.begin;
    if (k == 0) {
      if (!acc_lit.empty()) std::fill(acc + acc_lit.begin * 4, acc + acc_lit.end * 4, 0.0f);
      kernels.weigh_row(w, across + b, pixels, acc + b);
      acc_lit = across_lit;
    } else {
      kernels.add_weighted_row(w, across + b, pixels, acc + b);
      acc_lit = hull(acc_lit, across_lit);
    }
    if (k + 1 == rows.count[t]) {
      emit_row(kernels, squares, job.square, acc, acc_lit);
      ++job.next_row;
    }
  }
}

// square_scaler, with a choice of kernels.
class engine {
 public:
  engine(std::span<const uint32_t> sizes, kernel_set kernels);
  void begin(uint32_t width, uint32_t height);
  void row(const uint8_t* rgba);
  std::vector<rgba_picture> finish();

 private:
  const kernel_fns& kernels_;
  std::vector<uint32_t> requested_;
  std::vector<square> squares_;  // distinct sizes, largest first
  std::vector<source_job> jobs_;
  std::vector<float> premultiplied_;  // one source row, held where it is not transparent
  uint32_t width_ = 0, height_ = 0, next_y_ = 0;
};

engine::engine(std::span<const uint32_t> sizes, kernel_set kernels)
    : kernels_(kernels_of(kernels)), requested_(sizes.begin(), sizes.end()) {
  std::vector<uint32_t> distinct(sizes.begin(), sizes.end());
  std::sort(distinct.begin(), distinct.end(), std::greater<>());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  squares_.resize(distinct.size());
  for (size_t i = 0; i < distinct.size(); ++i) {
    squares_[i].size = distinct[i];
    for (size_t j = 0; j < i; ++j) {
      if (distinct[j] == 2 * distinct[i]) {
        squares_[i].parent = int(j);
        squares_[j].child = int(i);
      }
    }
  }
}

void engine::begin(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
  next_y_ = 0;
  premultiplied_.assign(size_t{width} * 4, 0.0f);
  jobs_.clear();
  for (size_t i = 0; i < squares_.size(); ++i) {
    square& s = squares_[i];
    s.rows_done = 0;
    s.out = rgba_picture{};
    s.out.width = s.out.height = s.size;
    s.out.pixels.resize(size_t{s.size} * s.size * 4);
    if (s.parent >= 0) {
      s.pending.assign(size_t{s.size} * 4, 0.0f);
      s.pending_lit = {};
      continue;
    }
    source_job job;
    job.square = i;
    const uint32_t size = s.size;
    const double scale = double(size) / std::max(width, height);
    job.columns = map_axis(width, size, scale, (size - width * scale) / 2);
    job.uniform = scaling::find_uniform(job.columns, job.uniform_columns);
    job.whole = float(scale);
    job.rows = map_axis(height, size, scale, (size - height * scale) / 2);
    // The most target rows that one source row feeds, plus the one that
    // may still be open from the row before.
    std::vector<uint32_t> feeds(height, 0);
    for (uint32_t t = 0; t < size; ++t) {
      for (uint32_t k = 0; k < job.rows.count[t]; ++k) ++feeds[job.rows.first[t] + k];
    }
    job.ring_size = *std::max_element(feeds.begin(), feeds.end()) + 1;
    job.ring.assign(job.ring_size * size_t{size} * 4, 0.0f);
    job.ring_lit.assign(job.ring_size, span{});
    job.across.assign(size_t{size} * 4, 0.0f);
    jobs_.push_back(std::move(job));
  }
}

void engine::row(const uint8_t* rgba) {
  if (next_y_ >= height_) return;
  const span lit = kernels_.premultiply_row(rgba, width_, premultiplied_.data());
  for (source_job& job : jobs_) {
    add_row(kernels_, squares_, job, premultiplied_.data(), lit, next_y_);
  }
  ++next_y_;
}

std::vector<rgba_picture> engine::finish() {
  // Padding rows at the bottom, which no source row reaches.
  for (source_job& job : jobs_) {
    for (; job.next_row < job.rows.count.size(); ++job.next_row) {
      emit_row(kernels_, squares_, job.square, nullptr, {});
    }
  }
  std::vector<rgba_picture> out;
  out.reserve(requested_.size());
  for (size_t i = 0; i < requested_.size(); ++i) {
    const uint32_t size = requested_[i];
    const bool asked_again =
        std::find(requested_.begin() + i + 1, requested_.end(), size) != requested_.end();
    for (square& s : squares_) {
      if (s.size != size) continue;
      out.push_back(asked_again ? s.out : std::move(s.out));
    }
  }
  return out;
}

}  // namespace

struct square_scaler::state : engine {
  state(std::span<const uint32_t> sizes, kernel_set kernels)
      : engine(sizes, kernels), requested(sizes.begin(), sizes.end()), drawn(sizes.size()) {}
  std::vector<uint32_t> requested;
  std::vector<rgba_picture> drawn;  // empty where the input drew nothing itself
  bool begun = false;
};

square_scaler::square_scaler(std::span<const uint32_t> sizes)
    : state_(std::make_unique<state>(sizes, scaling::native_kernels())) {}

square_scaler::~square_scaler() = default;

error square_scaler::begin(uint32_t width, uint32_t height) {
  state_->begin(width, height);
  state_->begun = true;
  return {};
}

void square_scaler::row(const uint8_t* rgba) { state_->row(rgba); }

std::span<const uint32_t> square_scaler::sizes() const { return state_->requested; }

void square_scaler::put_square(size_t index, rgba_picture&& square) {
  if (index < state_->drawn.size()) state_->drawn[index] = std::move(square);
}

std::vector<rgba_picture> square_scaler::finish() {
  std::vector<rgba_picture> out;
  if (state_->begun) {
    out = state_->finish();
  } else {
    out.resize(state_->requested.size());
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (state_->drawn[i].width != 0) out[i] = std::move(state_->drawn[i]);
  }
  return out;
}

std::vector<rgba_picture> scaling::scale_to_squares(const rgba_picture& source,
                                                    std::span<const uint32_t> sizes,
                                                    kernel_set kernels) {
  engine scaler(sizes, kernels);
  scaler.begin(source.width, source.height);
  const size_t stride = size_t{source.width} * 4;
  for (uint32_t y = 0; y < source.height; ++y) scaler.row(source.pixels.data() + y * stride);
  return scaler.finish();
}

uint64_t scaler_held_bytes(uint64_t width, uint64_t height) {
  // premultiplied_ (16 bytes a column), for each of two source jobs a float
  // weight per column and per row (and one per target pixel of either
  // axis, within the fixed part), and `feeds` (4 bytes a row); the rings,
  // maps and squares of at most 256 px within 4 MiB.
  constexpr uint64_t jobs = 2;
  return add_held(add_held(times_held(16 + 4 * jobs, width), times_held(4 * jobs + 4, height)),
                  uint64_t{4} << 20);
}

std::vector<rgba_picture> scale_to_squares(const rgba_picture& source,
                                           std::span<const uint32_t> sizes) {
  return scaling::scale_to_squares(source, sizes, scaling::native_kernels());
}

}  // namespace iconmill
