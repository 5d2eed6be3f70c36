#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#include "image/png/image_deflate.h"

namespace iconmill {

namespace {

struct deflate_settings {
  int level;
  int strategy;
};

// One zlib compressor, reset between streams: its state (a few hundred KB)
// is set up once per picture.
class deflater {
 public:
  deflater() {
    if (deflateInit2(&z_, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~deflater() { deflateEnd(&z_); }
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;

  // Starts a new stream into `out`, which must hold bound(total input).
  void start(deflate_settings settings, uint8_t* out, size_t capacity) {
    deflateReset(&z_);
    deflateParams(&z_, settings.level, settings.strategy);
    z_.next_out = out;
    z_.avail_out = uInt(capacity);
  }
  size_t bound(size_t input) { return deflateBound(&z_, uLong(input)); }
  void add(const uint8_t* data, size_t size, bool last) {
    z_.next_in = const_cast<uint8_t*>(data);
    z_.avail_in = uInt(size);
    // The output holds the bound of the whole stream, so nothing is left over.
    const int status = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
    if (status != (last ? Z_STREAM_END : Z_OK) || z_.avail_in != 0) std::abort();
  }
  size_t written() const { return z_.total_out; }

 private:
  z_stream z_{};
};

// Flat icon artwork packs far better with zlib's match search than without;
// photographic content gains little from it and costs five times as long,
// as zlib searches its long match chains in vain, while run-length matches
// of the filtered residuals pack it best of all. Two quick passes over a
// band of rows tell the kinds apart. Measured on 256 px entries (size, time
// on one core of the development machine):
//   flat logo:  level 1 40.0 KB 1.7 ms, level 4 31.5 KB 2.3 ms,
//               level 6 25.8 KB 4.3 ms, run-length 48.4 KB 1.5 ms
//   fine lines: level 1 102 KB 2.6 ms, level 4 99.6 KB 3.3 ms,
//               level 6 96.4 KB 5.9 ms, run-length 157 KB 1.9 ms
//   photograph: level 1 79.0 KB 2.1 ms, level 4 74.2 KB 3.3 ms,
//               level 6 71.3 KB 19.4 ms, run-length 64.0 KB 1.4 ms
deflate_settings settings_for(deflater& z, std::span<const uint8_t> band) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[z.bound(band.size())]);
  const auto packed = [&](deflate_settings settings) {
    z.start(settings, out.get(), z.bound(band.size()));
    z.add(band.data(), band.size(), true);
    return z.written();
  };
  const size_t by_matches = packed({1, Z_DEFAULT_STRATEGY});
  // Icon art packs its band to 4-10 % at level 1, photographs to 30 % or more.
  if (by_matches * 5 <= band.size()) return {4, Z_DEFAULT_STRATEGY};
  const size_t by_runs = packed({1, Z_RLE});
  return by_runs < by_matches ? deflate_settings{1, Z_RLE}
                              : deflate_settings{1, Z_DEFAULT_STRATEGY};
}

}  // namespace

struct image_deflater::state {
  deflater z;
  deflate_settings settings{4, Z_DEFAULT_STRATEGY};
};

image_deflater::image_deflater() : state_(std::make_unique<state>()) {}
image_deflater::~image_deflater() = default;

size_t image_deflater::bound(size_t size) { return state_->z.bound(size); }

void image_deflater::choose(std::span<const uint8_t> sample) {
  state_->settings = settings_for(state_->z, sample);
}

size_t image_deflater::compress(std::span<const uint8_t> data, uint8_t* out, size_t capacity) {
  state_->z.start(state_->settings, out, capacity);
  state_->z.add(data.data(), data.size(), true);
  return state_->z.written();
}

uint32_t crc32_of(const uint8_t* data, size_t size) {
  return uint32_t(crc32(0L, data, uInt(size)));
}

}  // namespace iconmill
