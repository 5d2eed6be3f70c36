#include "image/tiff/deflate_strip.h"

#include <cstring>
#include <new>

namespace iconmill::tiff {

strip_inflater::strip_inflater(TIFF* tif, const layout& l) {
  const bool deflate =
      l.compression == COMPRESSION_ADOBE_DEFLATE || l.compression == COMPRESSION_DEFLATE;
  // The predictor is a tag of the codecs that use it: asked of another,
  // libtiff complains, and its words are a later failure's.
  if (!deflate) return;
  uint16_t fill_order = FILLORDER_MSB2LSB, predictor = PREDICTOR_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill_order);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  predicted_ = predictor == PREDICTOR_HORIZONTAL;
  // libtiff refuses horizontal differencing of other depths when it starts
  // decoding, in its own words, which reading rows gives.
  const bool known_predictor =
      predictor == PREDICTOR_NONE || (predicted_ && (l.bits == 8 || l.bits == 16));
  usable_ = !l.tiled && fill_order == FILLORDER_MSB2LSB && known_predictor;
  if (!usable_) return;
  swab_ = TIFFIsByteSwapped(tif) != 0;
  bytes_ = l.bits == 16 ? 2 : 1;
  // libtiff's stride: every sample of a pixel when they are contiguous,
  // whether or not the file calls a lone sample's plane separate.
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  stride_ = planar == PLANARCONFIG_CONTIG ? l.samples : 1;
  row_bytes_ = static_cast<uint64_t>(TIFFScanlineSize64(tif));
  strip_size_ = static_cast<uint64_t>(TIFFStripSize64(tif));
  decompressor_.reset(libdeflate_alloc_decompressor());
  if (!decompressor_) throw std::bad_alloc();
}

bool strip_inflater::inflate(TIFF* tif, const input_source& in, uint32_t strip, uint8_t* out,
                             size_t length) {
  const uint64_t stored = TIFFGetStrileByteCount(tif, strip);
  // libtiff refuses a strip of no bytes, and reads only the first
  // 10 * strip_size_ + 4096 of a strip longer than 1 MiB and that, saying so.
  if (stored == 0 || length == 0 || row_bytes_ == 0 || length % row_bytes_ != 0 ||
      (stored > (uint64_t{1} << 20) && (stored - 4096) / 10 > strip_size_)) {
    return false;
  }
  const uint8_t* raw = nullptr;
  if (in.in_memory()) {
    raw = in.memory().data() + TIFFGetStrileOffset(tif, strip);
  } else {
    if (!raw_ || raw_->size() < stored) {
      raw_.reset();  // before the larger one, not beside it
      raw_ = std::make_unique<scratch_buffer>(size_t(stored));
    }
    const tmsize_t size = static_cast<tmsize_t>(stored);
    if (TIFFReadRawStrip(tif, strip, raw_->data(), size) != size) return false;
    raw = raw_->data();
  }
  if (libdeflate_zlib_decompress(decompressor_.get(), raw, size_t(stored), out, length, nullptr) !=
      LIBDEFLATE_SUCCESS) {
    return false;
  }
  if (bytes_ == 2 && swab_) TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(out), length / 2);
  if (!predicted_) return true;
  // Each row's samples are differences from the sample `stride_` before.
  const size_t row_samples = size_t(row_bytes_ / bytes_);
  for (size_t at = 0; at < length; at += size_t(row_bytes_)) {
    if (bytes_ == 1) {
      uint8_t* p = out + at;
      for (size_t i = stride_; i < row_samples; ++i) p[i] = uint8_t(p[i] + p[i - stride_]);
    } else {
      // In place, as libtiff does: its buffer is 2-byte aligned here too.
      uint8_t* p = out + at;
      for (size_t i = stride_; i < row_samples; ++i) {
        uint16_t v, before;
        std::memcpy(&v, p + 2 * i, 2);
        std::memcpy(&before, p + 2 * (i - stride_), 2);
        v = uint16_t(v + before);
        std::memcpy(p + 2 * i, &v, 2);
      }
    }
  }
  return true;
}

}  // namespace iconmill::tiff
