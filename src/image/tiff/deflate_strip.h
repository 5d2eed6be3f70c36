#pragma once
// Deflate strips inflated whole by libdeflate here, for the stripped files
// our own sample reading takes: libtiff would inflate a strip read whole
// with libdeflate too, but takes libdeflate's "out of room" (a stream that
// runs on past the strip) for success, leaving the end of the strip as it
// was before (up to a match's length of bytes), where its reading a row at a
// time, with zlib, fills it. Here only a stream that inflates to exactly the
// strip, checksum and all, is taken; the caller reads any other strip a row
// at a time through libtiff. Where both succeed, zlib and libdeflate inflate
// the same bytes, and the horizontal predictor and the byte order are then
// undone as libtiff's PredictorDecodeTile() and its post-decoding do.

#include <libdeflate.h>
#include <tiffio.h>

#include <cstdint>
#include <memory>

#include "image/sys/file_io_source.h"
#include "image/sys/pixel_memory.h"
#include "image/tiff/layout.h"

namespace iconmill::tiff {

class strip_inflater {
 public:
  // For the directory `tif` is at; usable() says whether it can be used.
  strip_inflater(TIFF* tif, const layout& l);

  // Whether the strips are deflate, bits in the order libtiff reads them
  // (fill order 1), and their predictor one that libtiff reads the file
  // with: none, or horizontal differencing of 8 or 16 bits.
  bool usable() const { return usable_; }

  // Strip `strip` whole, inflated into `out` (`length` bytes: its rows);
  // false where libtiff, reading it a row at a time, would do otherwise than
  // inflate a sound stream of exactly `length` bytes (its byte count out of
  // bounds, the stream damaged, shorter or longer). The stream is inflated
  // where it lies for a file in memory (`in`, whose strips lie within it:
  // check_striles()), else read through libtiff into a buffer of the
  // largest strip's size. libtiff's words said on the way are the caller's
  // to forget.
  bool inflate(TIFF* tif, const input_source& in, uint32_t strip, uint8_t* out, size_t length);

 private:
  struct freer {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  bool usable_ = false;
  bool swab_ = false;        // the file's byte order is not ours
  bool predicted_ = false;   // horizontal differencing
  uint32_t bytes_ = 1;       // of a sample: 2 for 16 bits, else 1
  uint32_t stride_ = 1;      // samples from one pixel to the next in a row
  uint64_t row_bytes_ = 0;   // of one row of one plane
  uint64_t strip_size_ = 0;  // TIFFStripSize(): a whole strip's bytes
  std::unique_ptr<libdeflate_decompressor, freer> decompressor_;
  std::unique_ptr<scratch_buffer> raw_;  // the largest strip read so far
};

}  // namespace iconmill::tiff
