#pragma once
// Our own reading of TIFF samples: the rows libtiff decodes, one per plane,
// turned into RGBA8.

#include <cstdint>
#include <vector>

#include "image/tiff/layout.h"

namespace iconmill::tiff {

// For a layout that read_layout() gave to our own reading. Samples of 1 to
// 16 bits are narrowed to 8 bits, rounded; grey of either polarity; palette
// entries of 16 bits, or of 8 when no entry is over 255 (as libtiff's RGBA
// interface takes them); CMYK as libtiff converts it, so that its tools and
// we agree; unassociated alpha kept exactly, associated alpha divided out
// (premultiply.h).
class sample_converter {
 public:
  explicit sample_converter(const layout& l);  // `l` outlives the converter

  // One row of the picture into `rgba` (width * 4 bytes). `planes` hold the
  // row in libtiff's layout: planes[0] all the samples when contiguous, else
  // planes[s] sample s, for the samples the picture uses (planes_read()).
  void convert(const uint8_t* const* planes, uint8_t* rgba);

 private:
  void gather(const uint8_t* const* planes);
  void unpack(const uint8_t* row, size_t stride, size_t first, size_t out_first, size_t out_stride);
  void unpacked_to_rgba(uint8_t* rgba) const;
  bool fast_eight_bits(const uint8_t* p, uint8_t* rgba) const;

  const layout& l_;
  std::vector<uint8_t> narrow_;   // a sample to 8 bits
  std::vector<uint8_t> palette_;  // RGB of each index
  std::vector<int> which_;        // the samples read: the colour ones, then the alpha
  std::vector<uint16_t> unpacked_;
};

// The planes that are read: one when contiguous, else those of the samples
// the conversion uses (the others stay null).
std::vector<int> planes_read(const layout& l);

}  // namespace iconmill::tiff
