#include "image/scale.h"

#include <algorithm>
#include <cstddef>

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

uint8_t to_byte(float v) {
  return uint8_t(std::clamp(int(v + 0.5f), 0, 255));
}

// One output size. Source rows are consumed in order: each is added, with its
// vertical weight, into the full-width accumulator of every target row it
// feeds; a target row whose last source row has been added is resampled
// horizontally and un-premultiplied into the output. The target rows being
// built at any time are exactly those fed by the current source row, so a
// small ring of accumulators serves (two rows when reducing).
struct square_job {
  uint32_t size;
  axis_map columns, rows;
  uint32_t next_row = 0;            // first target row not yet started
  uint32_t ring_size = 0;
  std::vector<float> ring;          // ring_size accumulators of source width * 4
  rgba_picture out;
};

void finish_row(square_job& job, const float* acc, uint32_t t) {
  const axis_map& cols = job.columns;
  for (uint32_t x = 0; x < job.size; ++x) {
    float sum[4] = {0, 0, 0, 0};
    const float* src = acc + size_t{cols.first[x]} * 4;
    const float* wt = cols.weight.data() + cols.offset[x];
    for (uint32_t k = 0; k < cols.count[x]; ++k) {
      for (int c = 0; c < 4; ++c) sum[c] += wt[k] * src[k * 4 + c];
    }
    uint8_t* px = job.out.pixels.data() + (size_t{t} * job.size + x) * 4;
    const uint8_t alpha = to_byte(sum[3]);
    if (alpha == 0) continue;  // the output starts zeroed: transparent black
    const float unpremultiply = 255.0f / sum[3];
    for (int c = 0; c < 3; ++c) px[c] = to_byte(sum[c] * unpremultiply);
    px[3] = alpha;
  }
}

void add_row(square_job& job, const float* row, uint32_t y, size_t row_floats) {
  const axis_map& rows = job.rows;
  // Target rows fed by source row y: from the oldest unfinished one onwards.
  for (uint32_t t = job.next_row; t < job.size; ++t) {
    if (rows.count[t] == 0) {  // padding row: nothing to add
      if (t == job.next_row) ++job.next_row;
      continue;
    }
    if (rows.first[t] > y) break;
    const uint32_t k = y - rows.first[t];
    float* acc = job.ring.data() + (t % job.ring_size) * row_floats;
    const float w = rows.weight[rows.offset[t] + k];
    if (k == 0) {
      for (size_t i = 0; i < row_floats; ++i) acc[i] = w * row[i];
    } else {
      for (size_t i = 0; i < row_floats; ++i) acc[i] += w * row[i];
    }
    if (k + 1 == rows.count[t]) {
      finish_row(job, acc, t);
      if (t == job.next_row) ++job.next_row;
    }
  }
}

}  // namespace

std::vector<rgba_picture> scale_to_squares(const rgba_picture& source,
                                           std::span<const uint32_t> sizes) {
  const uint32_t w = source.width, h = source.height;
  const size_t row_floats = size_t{w} * 4;
  std::vector<square_job> jobs(sizes.size());
  for (size_t j = 0; j < sizes.size(); ++j) {
    square_job& job = jobs[j];
    const uint32_t size = sizes[j];
    const double scale = double(size) / std::max(w, h);
    job.size = size;
    job.columns = map_axis(w, size, scale, (size - w * scale) / 2);
    job.rows = map_axis(h, size, scale, (size - h * scale) / 2);
    // The most target rows that one source row feeds, plus the one that
    // may still be open from the row before.
    std::vector<uint32_t> feeds(h, 0);
    for (uint32_t t = 0; t < size; ++t) {
      for (uint32_t k = 0; k < job.rows.count[t]; ++k) ++feeds[job.rows.first[t] + k];
    }
    job.ring_size = *std::max_element(feeds.begin(), feeds.end()) + 1;
    job.ring.resize(job.ring_size * row_floats);
    job.out.width = job.out.height = size;
    job.out.pixels.resize(size_t{size} * size * 4);
  }

  std::vector<float> premultiplied(row_floats);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* in = source.pixels.data() + size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x) {
      const float a = in[x * 4 + 3];
      const float f = a * (1.0f / 255.0f);
      premultiplied[x * 4 + 0] = in[x * 4 + 0] * f;
      premultiplied[x * 4 + 1] = in[x * 4 + 1] * f;
      premultiplied[x * 4 + 2] = in[x * 4 + 2] * f;
      premultiplied[x * 4 + 3] = a;
    }
    for (square_job& job : jobs) add_row(job, premultiplied.data(), y, row_floats);
  }

  std::vector<rgba_picture> out;
  out.reserve(jobs.size());
  for (square_job& job : jobs) out.push_back(std::move(job.out));
  return out;
}

}  // namespace iconmill
