#include "image/yuv/yuv_to_rgba.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "image/limits.h"
#include "image/premultiply.h"

namespace iconmill {

namespace {

// Fixed-point fraction bits of the coefficients. Values are accumulated from
// sixteenths of a sample (the bilinear weights), so a product is at most
// 16 * 65535 * 2^25 * 2, well inside 64 bits.
constexpr int fraction_bits = 24;

// Each output channel is a linear function of (Y', Cb, Cr), each normalised
// to [0, 1] for Y' and [-0.5, 0.5] for chroma; `weights` holds its factors in
// that order, before scaling to the samples' range.
using channel_weights = std::array<double, 3>;
struct matrix {
  channel_weights r, g, b;
  bool identity = false;  // GBR: every plane scaled as luma
};

bool matrix_of(uint32_t coefficients, matrix& out) {
  double kr, kb;
  switch (coefficients) {
    case 0:
      // Cb holds blue, Cr red, Y green.
      out = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, true};
      return true;
    case 8:
      // YCgCo: Cg in the Cb plane, Co in the Cr plane.
      out = {{1, -1, 1}, {1, 1, 0}, {1, -1, -1}, false};
      return true;
    case 1:
      kr = 0.2126, kb = 0.0722;
      break;
    case 2:
    case 5:
    case 6:
      kr = 0.299, kb = 0.114;
      break;
    case 4:
      kr = 0.30, kb = 0.11;
      break;
    case 7:
      kr = 0.212, kb = 0.087;
      break;
    case 9:
    case 10:
      kr = 0.2627, kb = 0.0593;
      break;
    default:
      return false;
  }
  const double kg = 1 - kr - kb;
  out.r = {1, 0, 2 * (1 - kr)};
  out.g = {1, -2 * kb * (1 - kb) / kg, -2 * kr * (1 - kr) / kg};
  out.b = {1, 2 * (1 - kb), 0};
  out.identity = false;
  return true;
}

// One channel's integer form: out = (sum of k[i] * (v16[i] - offset16[i])
// + half) >> (fraction_bits + 4), where v16 are the samples in sixteenths.
struct channel_fixed {
  std::array<int64_t, 3> k{};
};

struct conversion {
  std::array<int64_t, 3> offset16{};  // per plane, in sixteenths of a sample
  channel_fixed r, g, b;
};

int64_t fixed(double v) { return std::llround(std::ldexp(v, fraction_bits)); }

conversion conversion_of(const yuv_image& image, const matrix& m) {
  const uint32_t shift = image.depth - 8;
  const double max = double((uint32_t{1} << image.depth) - 1);
  double luma_offset, luma_range, chroma_offset, chroma_range;
  if (image.full_range) {
    luma_offset = 0, luma_range = max;
    chroma_offset = double(uint32_t{1} << (image.depth - 1)), chroma_range = max;
  } else {
    luma_offset = double(16u << shift), luma_range = double(219u << shift);
    chroma_offset = double(128u << shift), chroma_range = double(224u << shift);
  }
  conversion c;
  // The identity matrix stores colour in all three planes: each is scaled
  // as luma is.
  const std::array<double, 3> offset = {luma_offset, m.identity ? luma_offset : chroma_offset,
                                        m.identity ? luma_offset : chroma_offset};
  const std::array<double, 3> range = {luma_range, m.identity ? luma_range : chroma_range,
                                       m.identity ? luma_range : chroma_range};
  for (int i = 0; i < 3; ++i) c.offset16[i] = std::llround(offset[i] * 16);
  const auto make = [&](const channel_weights& w) {
    channel_fixed f;
    for (int i = 0; i < 3; ++i) f.k[i] = fixed(255 * w[i] / range[i]);
    return f;
  };
  c.r = make(m.r), c.g = make(m.g), c.b = make(m.b);
  return c;
}

// A row of `n` samples as integers.
void load_row(const uint8_t* row, uint32_t n, bool wide, int32_t* out) {
  if (!wide) {
    for (uint32_t x = 0; x < n; ++x) out[x] = row[x];
    return;
  }
  for (uint32_t x = 0; x < n; ++x) {
    uint16_t v;
    std::memcpy(&v, row + size_t{x} * 2, 2);
    out[x] = v;
  }
}

uint8_t to_byte(int64_t value) {
  const int64_t v = (value + (int64_t{1} << (fraction_bits + 3))) >> (fraction_bits + 4);
  return uint8_t(std::clamp<int64_t>(v, 0, 255));
}

// The two source positions of output position `i` in a plane subsampled by
// `shift` (of `extent` samples), and the nearer one's weight in quarters:
// 3 of the nearer and 1 of the farther when subsampled, else 4 of one.
struct taps {
  uint32_t near, far;
  int32_t near_weight;
};

taps taps_of(uint32_t i, uint32_t shift, uint32_t extent) {
  if (shift == 0) return {i, i, 4};
  const uint32_t near = i >> 1;
  uint32_t far = (i & 1) ? near + 1 : (near == 0 ? 0 : near - 1);
  if (far >= extent) far = extent - 1;
  return {near, far, 3};
}

// One chroma plane's values at every luma position of row `y`, in
// sixteenths of a sample.
void upsample_row(const yuv_image& image, int plane, uint32_t y, uint32_t chroma_width,
                  uint32_t chroma_height, int32_t* near_row, int32_t* far_row, int32_t* out) {
  const taps ty = taps_of(y, image.chroma_shift_y, chroma_height);
  const bool wide = image.depth > 8;
  const size_t stride = image.strides[plane];
  load_row(image.planes[plane] + stride * ty.near, chroma_width, wide, near_row);
  load_row(image.planes[plane] + stride * ty.far, chroma_width, wide, far_row);
  for (uint32_t cx = 0; cx < chroma_width; ++cx) {
    near_row[cx] = ty.near_weight * near_row[cx] + (4 - ty.near_weight) * far_row[cx];
  }
  for (uint32_t x = 0; x < image.width; ++x) {
    const taps tx = taps_of(x, image.chroma_shift_x, chroma_width);
    out[x] = tx.near_weight * near_row[tx.near] + (4 - tx.near_weight) * near_row[tx.far];
  }
}

// Checks what deliver_yuv() and deliver_yuv_plain() are given, and works
// out the conversion's coefficients.
error prepare(std::string_view format, const yuv_image& image, conversion& c) {
  if (error e = check_dimensions(image.width, image.height)) return e;
  if (image.depth < 8 || image.depth > 16 || image.chroma_shift_x > 1 || image.chroma_shift_y > 1 ||
      (image.alpha && (image.alpha_depth < 8 || image.alpha_depth > 16))) {
    return make_error(error_code::unsupported_image,
                      std::string(format) + ": " + std::to_string(image.depth) +
                          "-bit samples or this chroma subsampling are not read");
  }
  matrix m;
  if (!image.monochrome && !matrix_of(image.matrix_coefficients, m)) {
    return make_error(error_code::unsupported_image,
                      std::string(format) + ": matrix coefficients " +
                          std::to_string(image.matrix_coefficients) +
                          " are not read (BT.601, BT.709, BT.2020, SMPTE 240M, FCC, YCgCo and "
                          "identity are)");
  }
  if (image.monochrome) matrix_of(2, m);
  c = conversion_of(image, m);
  return {};
}

// --- deliver_yuv(): the same arithmetic, arranged per row. Chroma is
// upsampled in two passes (down the column into quarters, then along the row
// into sixteenths) instead of by taps worked out per pixel; alpha and the
// division of premultiplied colours go through tables of the formulas above;
// and the usual matrices, whose red ignores Cb, whose blue ignores Cr and
// whose luma weight is the same in every channel, skip those products (zero
// products: the sums are unchanged).

template <class T>
T sample(const uint8_t* row, size_t x) {
  T v;
  std::memcpy(&v, row + x * sizeof(T), sizeof(T));
  return v;
}

// A chroma plane's row for luma row `y`, in quarters of a sample, written
// to out[0, n) with the edge samples repeated at out[-1] and out[n].
template <class T>
void chroma_column_pass(const yuv_image& image, int plane, uint32_t y, uint32_t n,
                        uint32_t chroma_height, int32_t* out) {
  const taps t = taps_of(y, image.chroma_shift_y, chroma_height);
  const uint8_t* near = image.planes[plane] + image.strides[plane] * t.near;
  const uint8_t* far = image.planes[plane] + image.strides[plane] * t.far;
  if (t.near_weight == 4) {
    for (uint32_t x = 0; x < n; ++x) out[x] = 4 * int32_t{sample<T>(near, x)};
  } else {
    for (uint32_t x = 0; x < n; ++x) {
      out[x] = 3 * int32_t{sample<T>(near, x)} + int32_t{sample<T>(far, x)};
    }
  }
  out[-1] = out[0];
  out[n] = out[n - 1];
}

// The row in sixteenths at every luma position: out[2i] takes 3 of column i
// and 1 of column i - 1, out[2i + 1] 3 of column i and 1 of column i + 1.
// `out` has room for one sample past the row.
void chroma_row_pass(const int32_t* quarters, uint32_t n, uint32_t shift_x, int32_t* out) {
  if (shift_x == 0) {
    for (uint32_t x = 0; x < n; ++x) out[x] = 4 * quarters[x];
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t centre = 3 * quarters[i];
    out[2 * i] = centre + quarters[int64_t{i} - 1];
    out[2 * i + 1] = centre + quarters[i + 1];
  }
}

// The 8-bit alpha of every sample value the plane can hold.
std::vector<uint8_t> alpha_table(const yuv_image& image) {
  const size_t values = image.alpha_depth > 8 ? 65536 : 256;
  std::vector<uint8_t> table(values);
  const uint32_t shift = image.alpha_depth - 8;
  const int64_t max = (int64_t{1} << image.alpha_depth) - 1;
  const int64_t offset = image.alpha_full_range ? 0 : int64_t{16} << shift;
  const int64_t range = image.alpha_full_range ? max : int64_t{219} << shift;
  for (size_t v = 0; v < values; ++v) {
    const int64_t a = int64_t(v) - offset;
    table[v] = uint8_t(std::clamp<int64_t>((a * 255 + range / 2) / range, 0, 255));
  }
  return table;
}

// A premultiplied 8-bit colour `c` under alpha `a` at [a * 256 + c].
std::vector<uint8_t> division_table() {
  std::vector<uint8_t> table(256 * 256, 0);
  for (uint32_t a = 1; a < 256; ++a) {
    for (uint32_t c = 0; c < 256; ++c) table[a * 256 + c] = unpremultiply(c, a);
  }
  return table;
}

template <class T>
error deliver_rows(const yuv_image& image, const conversion& c, row_sink& out) {
  const uint32_t w = image.width;
  const uint32_t chroma_width = (w + image.chroma_shift_x) >> image.chroma_shift_x;
  const uint32_t chroma_height = (image.height + image.chroma_shift_y) >> image.chroma_shift_y;
  const bool usual = c.r.k[1] == 0 && c.b.k[2] == 0 && c.r.k[0] == c.g.k[0] && c.r.k[0] == c.b.k[0];
  std::vector<uint8_t> alpha8, divided;
  if (image.alpha) alpha8 = alpha_table(image);
  if (image.alpha && image.alpha_premultiplied) divided = division_table();

  if (error e = out.begin(w, image.height)) return e;
  // Chroma in sixteenths (one spare sample past the row), neutral for 4:0:0.
  std::vector<int32_t> cb(size_t{w} + 1, int32_t(c.offset16[1]));
  std::vector<int32_t> cr(size_t{w} + 1, int32_t(c.offset16[2]));
  // Chroma rows in quarters, with a repeated edge sample at each end.
  std::vector<int32_t> quarters_cb(size_t{chroma_width} + 2), quarters_cr(size_t{chroma_width} + 2);
  // For the usual matrices: each channel's chroma products at chroma
  // resolution (the same ends), and the constant part of each channel.
  std::vector<int64_t> red(size_t{chroma_width} + 2), green(size_t{chroma_width} + 2),
      blue(size_t{chroma_width} + 2);
  const int64_t k = c.r.k[0], r2 = c.r.k[2], g1 = c.g.k[1], g2 = c.g.k[2], b1 = c.b.k[1];
  const int64_t red_offset = -k * c.offset16[0] - r2 * c.offset16[2];
  const int64_t green_offset = -k * c.offset16[0] - g1 * c.offset16[1] - g2 * c.offset16[2];
  const int64_t blue_offset = -k * c.offset16[0] - b1 * c.offset16[1];
  std::vector<uint8_t> rgba(size_t{w} * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* luma = image.planes[0] + image.strides[0] * y;
    uint8_t* p = rgba.data();
    if (usual && !image.monochrome) {
      // A channel's chroma part at a pixel is linear in the chroma samples
      // it is interpolated from, so it is interpolated from their products:
      // the same sum, with two multiplications a chroma sample instead of
      // four a pixel.
      int32_t* qb = quarters_cb.data() + 1;
      int32_t* qr = quarters_cr.data() + 1;
      chroma_column_pass<T>(image, 1, y, chroma_width, chroma_height, qb);
      chroma_column_pass<T>(image, 2, y, chroma_width, chroma_height, qr);
      int64_t* pr = red.data() + 1;
      int64_t* pg = green.data() + 1;
      int64_t* pb = blue.data() + 1;
      for (int64_t i = -1; i <= int64_t{chroma_width}; ++i) {
        pr[i] = r2 * qr[i];
        pg[i] = g1 * qb[i] + g2 * qr[i];
        pb[i] = b1 * qb[i];
      }
      const auto put = [&](uint32_t x, int64_t r, int64_t g, int64_t b) {
        const int64_t l = k * (int64_t{sample<T>(luma, x)} * 16);
        uint8_t* q = p + size_t{x} * 4;
        q[0] = to_byte(l + r + red_offset);
        q[1] = to_byte(l + g + green_offset);
        q[2] = to_byte(l + b + blue_offset);
        q[3] = 255;
      };
      if (image.chroma_shift_x) {
        // Pixel 2i takes 3 of column i and 1 of column i - 1, pixel 2i + 1
        // 3 of column i and 1 of column i + 1.
        const uint32_t pairs = w / 2;
        for (uint32_t i = 0; i < pairs; ++i) {
          const int64_t r3 = 3 * pr[i], g3 = 3 * pg[i], b3 = 3 * pb[i];
          put(2 * i, r3 + pr[int64_t{i} - 1], g3 + pg[int64_t{i} - 1], b3 + pb[int64_t{i} - 1]);
          put(2 * i + 1, r3 + pr[i + 1], g3 + pg[i + 1], b3 + pb[i + 1]);
        }
        if (w % 2) {
          const uint32_t i = pairs;
          put(w - 1, 3 * pr[i] + pr[int64_t{i} - 1], 3 * pg[i] + pg[int64_t{i} - 1],
              3 * pb[i] + pb[int64_t{i} - 1]);
        }
      } else {
        for (uint32_t x = 0; x < w; ++x) put(x, 4 * pr[x], 4 * pg[x], 4 * pb[x]);
      }
    } else if (usual) {
      for (uint32_t x = 0; x < w; ++x, p += 4) {
        const int64_t l = k * (int64_t{sample<T>(luma, x)} * 16 - c.offset16[0]);
        p[0] = p[1] = p[2] = to_byte(l);
        p[3] = 255;
      }
    } else {
      if (!image.monochrome) {
        chroma_column_pass<T>(image, 1, y, chroma_width, chroma_height, quarters_cb.data() + 1);
        chroma_row_pass(quarters_cb.data() + 1, chroma_width, image.chroma_shift_x, cb.data());
        chroma_column_pass<T>(image, 2, y, chroma_width, chroma_height, quarters_cr.data() + 1);
        chroma_row_pass(quarters_cr.data() + 1, chroma_width, image.chroma_shift_x, cr.data());
      }
      for (uint32_t x = 0; x < w; ++x, p += 4) {
        const int64_t v0 = int64_t{sample<T>(luma, x)} * 16 - c.offset16[0];
        const int64_t v1 = cb[x] - c.offset16[1];
        const int64_t v2 = cr[x] - c.offset16[2];
        p[0] = to_byte(c.r.k[0] * v0 + c.r.k[1] * v1 + c.r.k[2] * v2);
        p[1] = to_byte(c.g.k[0] * v0 + c.g.k[1] * v1 + c.g.k[2] * v2);
        p[2] = to_byte(c.b.k[0] * v0 + c.b.k[1] * v1 + c.b.k[2] * v2);
        p[3] = 255;
      }
    }
    if (image.alpha) {
      const uint8_t* alpha = image.alpha + image.alpha_stride * y;
      p = rgba.data();
      for (uint32_t x = 0; x < w; ++x, p += 4) {
        const uint8_t a =
            image.alpha_depth > 8 ? alpha8[sample<uint16_t>(alpha, x)] : alpha8[alpha[x]];
        p[3] = a;
        if (divided.empty() || a == 255) continue;
        const uint8_t* by = divided.data() + size_t{a} * 256;
        p[0] = by[p[0]], p[1] = by[p[1]], p[2] = by[p[2]];
      }
    }
    out.row(rgba.data());
  }
  return {};
}

}  // namespace

error deliver_yuv_plain(std::string_view format, const yuv_image& image, row_sink& out) {
  conversion c;
  if (error e = prepare(format, image, c)) return e;
  const bool wide = image.depth > 8;
  const uint32_t chroma_width = (image.width + image.chroma_shift_x) >> image.chroma_shift_x;
  const uint32_t chroma_height = (image.height + image.chroma_shift_y) >> image.chroma_shift_y;
  // Neutral chroma for 4:0:0, in sixteenths.
  const int64_t neutral16 = c.offset16[1];

  if (error e = out.begin(image.width, image.height)) return e;
  const size_t w = image.width;
  std::vector<int32_t> luma(w), cb(w, int32_t(neutral16)), cr(w, int32_t(neutral16));
  std::vector<int32_t> near_row(chroma_width), far_row(chroma_width);
  std::vector<uint8_t> rgba(w * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    load_row(image.planes[0] + image.strides[0] * y, image.width, wide, luma.data());
    if (!image.monochrome) {
      upsample_row(image, 1, y, chroma_width, chroma_height, near_row.data(), far_row.data(),
                   cb.data());
      upsample_row(image, 2, y, chroma_width, chroma_height, near_row.data(), far_row.data(),
                   cr.data());
    }
    for (size_t x = 0; x < w; ++x) {
      const int64_t v0 = int64_t{luma[x]} * 16 - c.offset16[0];
      const int64_t v1 = cb[x] - c.offset16[1];
      const int64_t v2 = cr[x] - c.offset16[2];
      uint8_t* p = rgba.data() + x * 4;
      p[0] = to_byte(c.r.k[0] * v0 + c.r.k[1] * v1 + c.r.k[2] * v2);
      p[1] = to_byte(c.g.k[0] * v0 + c.g.k[1] * v1 + c.g.k[2] * v2);
      p[2] = to_byte(c.b.k[0] * v0 + c.b.k[1] * v1 + c.b.k[2] * v2);
      p[3] = 255;
    }
    if (image.alpha) {
      load_row(image.alpha + image.alpha_stride * y, image.width, image.alpha_depth > 8,
               luma.data());
      const uint32_t shift = image.alpha_depth - 8;
      const int64_t max = (int64_t{1} << image.alpha_depth) - 1;
      const int64_t offset = image.alpha_full_range ? 0 : int64_t{16} << shift;
      const int64_t range = image.alpha_full_range ? max : int64_t{219} << shift;
      for (size_t x = 0; x < w; ++x) {
        const int64_t a = luma[x] - offset;
        const uint32_t a8 = uint32_t(std::clamp<int64_t>((a * 255 + range / 2) / range, 0, 255));
        uint8_t* p = rgba.data() + x * 4;
        p[3] = uint8_t(a8);
        if (!image.alpha_premultiplied) continue;
        for (int i = 0; i < 3; ++i) p[i] = unpremultiply(p[i], a8);
      }
    }
    out.row(rgba.data());
  }
  return {};
}

error deliver_yuv(std::string_view format, const yuv_image& image, row_sink& out) {
  conversion c;
  if (error e = prepare(format, image, c)) return e;
  return image.depth > 8 ? deliver_rows<uint16_t>(image, c, out)
                         : deliver_rows<uint8_t>(image, c, out);
}

}  // namespace iconmill
