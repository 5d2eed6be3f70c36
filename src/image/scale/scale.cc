#include "image/scale/scale.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace iconmill {

namespace {

// How the source pixels along one axis contribute to the target pixels.
// Target pixel t takes source pixels first[t] .. first[t] + count[t] - 1 with
// weights weight[offset[t] ...]; the weights of a fully covered target pixel
// sum to 1, of a partly covered one (padding edge) to its coverage.
struct axis_map {
  std::vector<uint32_t> first, count, offset;
  std::vector<float> weight;
};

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

[[maybe_unused]] uint8_t to_byte(float v) { return uint8_t(std::clamp(int(v + 0.5f), 0, 255)); }

// One square being built. Its rows of premultiplied sums arrive in order,
// from the source or from the square of twice its size, and are turned into
// bytes at once; a square that has a half-size child also hands each pair
// of rows on to it, averaged.
struct square {
  uint32_t size = 0;
  int parent = -1;  // index of the square of twice this size, if built from it
  int child = -1;   // index of the square of half this size, if built from this
  uint32_t rows_done = 0;
  std::vector<float> pending;  // an even row's horizontal pair sums, for the child
  rgba_picture out;
};

void emit_row(std::vector<square>& squares, size_t index, const float* sums);

// Premultiplied sums to 8-bit RGBA: alpha rounded, colour divided by the
// unrounded alpha and rounded; transparent black where alpha rounds to 0.
void unpremultiply_row(const float* in, uint32_t width, uint8_t* px) {
#if defined(__SSE2__)
  // The arithmetic of the loop below, a pixel per vector; conversion with
  // truncation after adding a half, then saturation to 0..255, is to_byte().
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 alpha_lane = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  for (uint32_t x = 0; x < width; ++x, in += 4, px += 4) {
    const __m128 v = _mm_loadu_ps(in);
    const __m128 a = _mm_shuffle_ps(v, v, 0xFF);
    const __m128 colour = _mm_mul_ps(v, _mm_div_ps(_mm_set1_ps(255.0f), a));
    const __m128 both = _mm_or_ps(_mm_andnot_ps(alpha_lane, colour), _mm_and_ps(alpha_lane, v));
    const __m128i wide = _mm_cvttps_epi32(_mm_add_ps(both, half));
    const __m128i narrow = _mm_packs_epi32(wide, wide);
    uint32_t bytes = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(narrow, narrow)));
    if ((bytes >> 24) == 0) bytes = 0;
    std::memcpy(px, &bytes, 4);
  }
#else
  for (uint32_t x = 0; x < width; ++x, in += 4, px += 4) {
    const uint8_t alpha = to_byte(in[3]);
    if (alpha == 0) {
      std::memset(px, 0, 4);
      continue;
    }
    const float factor = 255.0f / in[3];
    for (int c = 0; c < 3; ++c) px[c] = to_byte(in[c] * factor);
    px[3] = alpha;
  }
#endif
}

// Sums for a square's child from a pair of its rows (null: padding, all
// zero): the mean of each 2x2 block, the area that the child's pixel covers
// exactly (same fitting, same centring).
void pass_to_child(std::vector<square>& squares, const square& s, const float* sums) {
  square& child = squares[size_t(s.child)];
  const uint32_t n = child.size;
  float* pending = child.pending.data();
  const bool second = s.rows_done % 2 == 1;
  for (uint32_t x = 0; x < n; ++x) {
    for (int c = 0; c < 4; ++c) {
      const float pair = sums ? sums[x * 8 + c] + sums[x * 8 + 4 + c] : 0.0f;
      pending[x * 4 + c] = second ? 0.25f * (pending[x * 4 + c] + pair) : pair;
    }
  }
  if (second) emit_row(squares, size_t(s.child), pending);
}

// The next row of square `index`, as premultiplied sums (null for a row of
// padding, all zero).
void emit_row(std::vector<square>& squares, size_t index, const float* sums) {
  square& s = squares[index];
  if (s.rows_done >= s.size) return;
  if (sums) unpremultiply_row(sums, s.size, s.out.pixels.data() + size_t{s.rows_done} * s.size * 4);
  if (s.child >= 0) pass_to_child(squares, s, sums);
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
  uint32_t next_row = 0;  // first target row not yet emitted
  uint32_t ring_size = 0;
  std::vector<float> ring;    // ring_size accumulators of the square's width * 4
  std::vector<float> across;  // the current source row, resampled across
  float whole = 0;            // the weight of a source pixel wholly inside a target pixel
};

// Target pixels of three or more source pixels take the inner ones whole:
// their sum, times the weight of a whole pixel, then the two partial ones.
void resample_across(const axis_map& cols, float whole, const float* row, float* out) {
  const uint32_t size = uint32_t(cols.count.size());
  for (uint32_t x = 0; x < size; ++x, out += 4) {
    const float* src = row + size_t{cols.first[x]} * 4;
    const float* wt = cols.weight.data() + cols.offset[x];
    const uint32_t n = cols.count[x];
#if defined(__SSE2__)
    __m128 sum = _mm_setzero_ps();
    if (n >= 3) {
      // Two running sums, odd and even pixels, so that long runs of additions
      // overlap instead of each waiting for the one before.
      __m128 inner = _mm_loadu_ps(src + 4), other = _mm_setzero_ps();
      uint32_t k = 2;
      for (; k + 2 < n; k += 2) {
        other = _mm_add_ps(other, _mm_loadu_ps(src + k * 4));
        inner = _mm_add_ps(inner, _mm_loadu_ps(src + k * 4 + 4));
      }
      if (k + 1 < n) other = _mm_add_ps(other, _mm_loadu_ps(src + k * 4));
      inner = _mm_add_ps(inner, other);
      sum = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(wt[0]), _mm_loadu_ps(src)),
                       _mm_mul_ps(_mm_set1_ps(whole), inner));
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wt[n - 1]), _mm_loadu_ps(src + (n - 1) * 4)));
    } else {
      for (uint32_t k = 0; k < n; ++k) {
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wt[k]), _mm_loadu_ps(src + k * 4)));
      }
    }
    _mm_storeu_ps(out, sum);
#else
    float sum[4] = {0, 0, 0, 0};
    if (n >= 3) {
      float inner[4], other[4] = {0, 0, 0, 0};
      for (int c = 0; c < 4; ++c) inner[c] = src[4 + c];
      uint32_t k = 2;
      for (; k + 2 < n; k += 2) {
        for (int c = 0; c < 4; ++c) {
          other[c] += src[k * 4 + c];
          inner[c] += src[k * 4 + 4 + c];
        }
      }
      if (k + 1 < n) {
        for (int c = 0; c < 4; ++c) other[c] += src[k * 4 + c];
      }
      for (int c = 0; c < 4; ++c) inner[c] += other[c];
      for (int c = 0; c < 4; ++c) {
        sum[c] = wt[0] * src[c] + whole * inner[c];
        sum[c] += wt[n - 1] * src[(n - 1) * 4 + c];
      }
    } else {
      for (uint32_t k = 0; k < n; ++k) {
        for (int c = 0; c < 4; ++c) sum[c] += wt[k] * src[k * 4 + c];
      }
    }
    for (int c = 0; c < 4; ++c) out[c] = sum[c];
#endif
  }
}

void add_row(std::vector<square>& squares, source_job& job, const float* row, uint32_t y) {
  const axis_map& rows = job.rows;
  const uint32_t size = uint32_t(rows.count.size());
  const size_t row_floats = size_t{size} * 4;
  bool resampled = false;
  // Target rows fed by source row y: from the oldest unfinished one onwards.
  for (uint32_t t = job.next_row; t < size; ++t) {
    if (rows.count[t] == 0) {  // padding, emitted in its turn
      if (t == job.next_row) {
        emit_row(squares, job.square, nullptr);
        ++job.next_row;
      }
      continue;
    }
    if (rows.first[t] > y) break;
    if (!resampled) {
      resample_across(job.columns, job.whole, row, job.across.data());
      resampled = true;
    }
    const float* across = job.across.data();
    const uint32_t k = y - rows.first[t];
    float* acc = job.ring.data() + (t % job.ring_size) * row_floats;
    const float w = rows.weight[rows.offset[t] + k];
    if (k == 0) {
      for (size_t i = 0; i < row_floats; ++i) acc[i] = w * across[i];
    } else {
      for (size_t i = 0; i < row_floats; ++i) acc[i] += w * across[i];
    }
    if (k + 1 == rows.count[t]) {
      emit_row(squares, job.square, acc);
      ++job.next_row;
    }
  }
}

}  // namespace

struct square_scaler::state {
  std::vector<uint32_t> requested;
  std::vector<square> squares;  // distinct sizes, largest first
  std::vector<source_job> jobs;
  std::vector<float> premultiplied;  // one source row
  uint32_t width = 0, height = 0, next_y = 0;
};

square_scaler::square_scaler(std::span<const uint32_t> sizes) : state_(std::make_unique<state>()) {
  state_->requested.assign(sizes.begin(), sizes.end());
  std::vector<uint32_t> distinct(sizes.begin(), sizes.end());
  std::sort(distinct.begin(), distinct.end(), std::greater<>());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<square>& squares = state_->squares;
  squares.resize(distinct.size());
  for (size_t i = 0; i < distinct.size(); ++i) {
    squares[i].size = distinct[i];
    for (size_t j = 0; j < i; ++j) {
      if (distinct[j] == 2 * distinct[i]) {
        squares[i].parent = int(j);
        squares[j].child = int(i);
      }
    }
  }
}

square_scaler::~square_scaler() = default;

error square_scaler::begin(uint32_t width, uint32_t height) {
  state& st = *state_;
  st.width = width;
  st.height = height;
  st.next_y = 0;
  const size_t row_floats = size_t{width} * 4;
  st.premultiplied.assign(row_floats, 0.0f);
  st.jobs.clear();
  for (size_t i = 0; i < st.squares.size(); ++i) {
    square& s = st.squares[i];
    s.rows_done = 0;
    s.out = rgba_picture{};
    s.out.width = s.out.height = s.size;
    s.out.pixels.resize(size_t{s.size} * s.size * 4);
    if (s.parent >= 0) {
      s.pending.assign(size_t{s.size} * 4, 0.0f);
      continue;
    }
    source_job job;
    job.square = i;
    const uint32_t size = s.size;
    const double scale = double(size) / std::max(width, height);
    job.columns = map_axis(width, size, scale, (size - width * scale) / 2);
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
    job.across.assign(size_t{size} * 4, 0.0f);
    st.jobs.push_back(std::move(job));
  }
  return {};
}

#if defined(__SSE2__)
// Four pixels at a time, each pixel's channels in one vector: exactly the
// arithmetic of the loop below (colour * (alpha * (1 / 255)), alpha as is).
void premultiply_row(const uint8_t* in, float* out, uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128 inverse_255 = _mm_set1_ps(1.0f / 255.0f);
  const __m128 colour_lanes = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
  const __m128 alpha_lane_one = _mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f);
  const auto one = [&](__m128i wide, float* to) {
    const __m128 v = _mm_cvtepi32_ps(wide);
    const __m128 f = _mm_mul_ps(_mm_shuffle_ps(v, v, 0xFF), inverse_255);
    const __m128 factor = _mm_or_ps(_mm_and_ps(f, colour_lanes), alpha_lane_one);
    _mm_storeu_ps(to, _mm_mul_ps(v, factor));
  };
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4, in += 16, out += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
    one(_mm_unpacklo_epi16(low, zero), out);
    one(_mm_unpackhi_epi16(low, zero), out + 4);
    one(_mm_unpacklo_epi16(high, zero), out + 8);
    one(_mm_unpackhi_epi16(high, zero), out + 12);
  }
  for (; x < width; ++x, in += 4, out += 4) {
    uint32_t v = 0;
    std::memcpy(&v, in, 4);
    const __m128i bytes = _mm_cvtsi32_si128(int(v));
    one(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero), out);
  }
}
#else
void premultiply_row(const uint8_t* in, float* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
    const float a = in[3];
    const float f = a * (1.0f / 255.0f);
    out[0] = in[0] * f;
    out[1] = in[1] * f;
    out[2] = in[2] * f;
    out[3] = a;
  }
}
#endif

void square_scaler::row(const uint8_t* in) {
  state& st = *state_;
  if (st.next_y >= st.height) return;
  premultiply_row(in, st.premultiplied.data(), st.width);
  for (source_job& job : st.jobs) {
    add_row(st.squares, job, st.premultiplied.data(), st.next_y);
  }
  ++st.next_y;
}

std::vector<rgba_picture> square_scaler::finish() {
  state& st = *state_;
  // Padding rows at the bottom, which no source row reaches.
  for (source_job& job : st.jobs) {
    for (; job.next_row < job.rows.count.size(); ++job.next_row) {
      emit_row(st.squares, job.square, nullptr);
    }
  }
  std::vector<rgba_picture> out;
  out.reserve(st.requested.size());
  for (size_t i = 0; i < st.requested.size(); ++i) {
    const uint32_t size = st.requested[i];
    const bool asked_again =
        std::find(st.requested.begin() + i + 1, st.requested.end(), size) != st.requested.end();
    for (square& s : st.squares) {
      if (s.size != size) continue;
      out.push_back(asked_again ? s.out : std::move(s.out));
    }
  }
  return out;
}

std::vector<rgba_picture> scale_to_squares(const rgba_picture& source,
                                           std::span<const uint32_t> sizes) {
  square_scaler scaler(sizes);
  (void)scaler.begin(source.width, source.height);
  const size_t stride = size_t{source.width} * 4;
  for (uint32_t y = 0; y < source.height; ++y) scaler.row(source.pixels.data() + y * stride);
  return scaler.finish();
}

}  // namespace iconmill
