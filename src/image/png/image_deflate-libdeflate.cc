#include <libdeflate.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#include "image/png/image_deflate.h"

namespace iconmill {

namespace {

struct compressor_deleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using compressor_ptr = std::unique_ptr<libdeflate_compressor, compressor_deleter>;

compressor_ptr compressor_at(int level) {
  compressor_ptr c(libdeflate_alloc_compressor(level));
  if (!c) throw std::bad_alloc();
  return c;
}

// Flat icon artwork packs far better with a deeper match search; photographic
// content gains little from it and costs several times as long. A level-1
// pass over a band of rows tells the kinds apart. Measured on 256 px entries
// (size, time on one core of the development machine):
//   flat logo:  level 1 37.5 KB 1.0 ms, level 4 29.2 KB 1.5 ms,
//               level 5 28.5 KB 1.7 ms, level 6 27.4 KB 2.2 ms, level 7 25.4 KB 3.6 ms
//   fine lines: level 1 102 KB 1.5 ms, level 6 96.3 KB 3.8 ms
//   photograph: level 1 72.8 KB 1.2 ms, level 6 68.1 KB 6.7 ms
// (zlib, for comparison: the logo at level 4 is 31.5 KB in 2.3 ms, at level
// 6 25.8 KB in 4.3 ms; the photograph 64.0 KB in 1.4 ms with run-length
// matches only.) Whole icons take 0.3 ms more for the smaller entries.
constexpr int art_level = 5;

}  // namespace

struct image_deflater::state {
  int level = 1;
  compressor_ptr compressor = compressor_at(1);
};

image_deflater::image_deflater() : state_(std::make_unique<state>()) {}
image_deflater::~image_deflater() = default;

size_t image_deflater::bound(size_t size) {
  return libdeflate_zlib_compress_bound(state_->compressor.get(), size);
}

void image_deflater::choose(std::span<const uint8_t> sample, uint8_t* scratch) {
  state& st = *state_;
  const size_t packed = libdeflate_zlib_compress(st.compressor.get(), sample.data(), sample.size(),
                                                 scratch, bound(sample.size()));
  // Icon art packs its band to 4-10 % at level 1, photographs to 30 % or more.
  if (packed * 5 <= sample.size() && st.level != art_level) {
    st.compressor.reset();
    st.compressor = compressor_at(art_level);
    st.level = art_level;
  }
}

size_t image_deflater::compress(std::span<const uint8_t> data, uint8_t* out, size_t capacity) {
  const size_t n =
      libdeflate_zlib_compress(state_->compressor.get(), data.data(), data.size(), out, capacity);
  if (n == 0) std::abort();  // the bound leaves room for any input
  return n;
}

uint32_t crc32_of(const uint8_t* data, size_t size) {
  return uint32_t(libdeflate_crc32(0, data, size));
}

}  // namespace iconmill
