#include "image/tiff/sample_converter.h"

#include <cstring>

#include "image/premultiply.h"

namespace iconmill::tiff {

namespace {

uint8_t narrow(uint32_t v, uint32_t top) { return static_cast<uint8_t>((v * 255 + top / 2) / top); }

// RGB of each index, from libtiff's 16-bit colour map. Some writers store
// 8-bit values; libtiff's RGBA interface assumes so when no entry is larger.
std::vector<uint8_t> eight_bit_palette(const layout& l) {
  const uint32_t top = (1u << l.bits) - 1;
  bool wide = false;
  for (int c = 0; c < 3; ++c) {
    for (uint32_t v = 0; v <= top; ++v) wide = wide || l.colour_map[c][v] > 255;
  }
  std::vector<uint8_t> palette((size_t{top} + 1) * 3);
  for (int c = 0; c < 3; ++c) {
    for (uint32_t v = 0; v <= top; ++v) {
      const uint16_t m = l.colour_map[c][v];
      palette[v * 3 + c] = static_cast<uint8_t>(wide ? m >> 8 : m);
    }
  }
  return palette;
}

}  // namespace

sample_converter::sample_converter(const layout& l) : l_(l) {
  const uint32_t top = (1u << l.bits) - 1;
  narrow_.resize(size_t{top} + 1);
  for (uint32_t v = 0; v <= top; ++v) narrow_[v] = narrow(v, top);
  if (l.kind == colour_kind::palette) palette_ = eight_bit_palette(l);
  for (int s = 0; s < l.colour_samples; ++s) which_.push_back(s);
  if (l.alpha >= 0) which_.push_back(l.alpha);
  unpacked_.resize(size_t{l.width} * which_.size());
}

void sample_converter::convert(const uint8_t* const* planes, uint8_t* rgba) {
  if (fast_eight_bits(planes[0], rgba)) return;
  gather(planes);
  unpacked_to_rgba(rgba);
}

// The samples read, of every pixel of the row, into unpacked_: pixel by
// pixel, in the order of which_.
void sample_converter::gather(const uint8_t* const* planes) {
  const size_t n = which_.size();
  for (size_t k = 0; k < n; ++k) {
    if (l_.separate) {
      unpack(planes[which_[k]], 1, 0, k, n);
    } else {
      unpack(planes[0], l_.samples, which_[k], k, n);
    }
  }
}

void sample_converter::unpacked_to_rgba(uint8_t* rgba) const {
  const size_t n = which_.size();
  const uint32_t top = (1u << l_.bits) - 1;
  const uint16_t* s = unpacked_.data();
  for (uint32_t x = 0; x < l_.width; ++x, s += n, rgba += 4) {
    const uint32_t a = l_.alpha >= 0 ? s[n - 1] : top;
    rgba[3] = narrow_[a];
    switch (l_.kind) {
      case colour_kind::grey: {
        const uint32_t v = l_.min_is_white ? top - s[0] : s[0];
        rgba[0] = rgba[1] = rgba[2] = l_.associated ? unpremultiply(v, a) : narrow_[v];
        break;
      }
      case colour_kind::rgb:
        for (int c = 0; c < 3; ++c)
          rgba[c] = l_.associated ? unpremultiply(s[c], a) : narrow_[s[c]];
        break;
      case colour_kind::palette:
        for (int c = 0; c < 3; ++c) {
          const uint8_t v = palette_[size_t{s[0]} * 3 + c];
          rgba[c] = l_.associated ? unpremultiply(v, rgba[3]) : v;
        }
        break;
      case colour_kind::cmyk: {
        // libtiff's own conversion, so that its tools and we agree.
        const uint32_t k = 255 - narrow_[s[3]];
        for (int c = 0; c < 3; ++c) {
          const auto v = static_cast<uint8_t>(k * (255 - narrow_[s[c]]) / 255);
          rgba[c] = l_.associated ? unpremultiply(v, rgba[3]) : v;
        }
        break;
      }
    }
  }
}

// Sample `first` of every `stride` in a packed row, into every `out_stride`
// place of unpacked_ from `out_first`.
void sample_converter::unpack(const uint8_t* row, size_t stride, size_t first, size_t out_first,
                              size_t out_stride) {
  uint16_t* out = unpacked_.data() + out_first;
  const uint32_t w = l_.width;
  if (l_.bits == 8) {
    for (uint32_t x = 0; x < w; ++x) out[x * out_stride] = row[x * stride + first];
  } else if (l_.bits == 16) {
    for (uint32_t x = 0; x < w; ++x) {
      uint16_t v;
      std::memcpy(&v, row + (x * stride + first) * 2, 2);  // libtiff gives native order
      out[x * out_stride] = v;
    }
  } else {
    // Packed most significant bit first.
    const unsigned bits = l_.bits;
    for (uint32_t x = 0; x < w; ++x) {
      const uint64_t at = (uint64_t{x} * stride + first) * bits;
      const uint8_t* p = row + at / 8;
      // Up to 16 bits starting anywhere in a byte span at most 3 bytes.
      const unsigned shift = static_cast<unsigned>(at % 8);
      const unsigned span = (shift + bits + 7) / 8;
      uint32_t window = 0;
      for (unsigned i = 0; i < span; ++i) window = window << 8 | p[i];
      window >>= span * 8 - shift - bits;
      out[x * out_stride] = static_cast<uint16_t>(window & ((1u << bits) - 1));
    }
  }
}

// 8-bit grey or RGB, contiguous, without alpha or with unassociated alpha:
// the common case, copied straight.
bool sample_converter::fast_eight_bits(const uint8_t* p, uint8_t* rgba) const {
  if (l_.bits != 8 || l_.associated || (l_.separate && l_.samples > 1)) return false;
  const uint32_t w = l_.width;
  const size_t step = l_.samples;
  if (l_.kind == colour_kind::rgb) {
    if (l_.alpha == 3) {
      for (uint32_t x = 0; x < w; ++x, p += step, rgba += 4) std::memcpy(rgba, p, 4);
    } else if (l_.alpha > 3) {
      for (uint32_t x = 0; x < w; ++x, p += step, rgba += 4) {
        std::memcpy(rgba, p, 3);
        rgba[3] = p[l_.alpha];
      }
    } else {
      for (uint32_t x = 0; x < w; ++x, p += step, rgba += 4) {
        rgba[0] = p[0];
        rgba[1] = p[1];
        rgba[2] = p[2];
        rgba[3] = 255;
      }
    }
    return true;
  }
  if (l_.kind == colour_kind::grey && !l_.min_is_white) {
    for (uint32_t x = 0; x < w; ++x, p += step, rgba += 4) {
      rgba[0] = rgba[1] = rgba[2] = p[0];
      rgba[3] = l_.alpha >= 0 ? p[l_.alpha] : 255;
    }
    return true;
  }
  return false;
}

std::vector<int> planes_read(const layout& l) {
  if (!l.separate) return {0};
  std::vector<int> planes;
  for (int s = 0; s < l.colour_samples; ++s) planes.push_back(s);
  if (l.alpha >= 0) planes.push_back(l.alpha);
  return planes;
}

}  // namespace iconmill::tiff
