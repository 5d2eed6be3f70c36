#pragma once
// Writers of QOI, PNM/PAM and TGA files for tests and fuzz seeds. QOI's is an
// encoder after the format's own description, using every chunk kind; the
// others are plain writers of the layouts the decoders read. The decoding
// tests check our decoders against ImageMagick and Pillow instead.

#include <cstdint>
#include <string>
#include <vector>

#include "image/picture.h"

namespace iconmill::test {

// 3 or 4 channels; with 3, alpha is not stored (the picture should be
// opaque).
std::vector<uint8_t> make_qoi(const rgba_picture& picture, int channels);

// magic 1 to 6 (PBM: black where the red channel is below 128; PGM: the
// red channel; PPM: RGB), each sample scaled to `maxval`.
std::vector<uint8_t> make_pnm(const rgba_picture& picture, int magic, uint32_t maxval);
// P7 with `tuple_type` ("GRAYSCALE_ALPHA", "RGB_ALPHA", ...) and its depth.
std::vector<uint8_t> make_pam(const rgba_picture& picture, const std::string& tuple_type,
                              uint32_t maxval);

struct tga_options {
  int type = 2;          // 1, 2, 3, or 9, 10, 11 for RLE
  int depth = 32;        // bits a pixel: 8 (indices or grey), 15, 16, 24, 32
  int map_bits = 24;     // a colour map's entries, for types 1 and 9
  bool top_down = true;  // the descriptor's bit 5
  bool right_to_left = false;
  int alpha_bits = -1;  // the descriptor's low bits; -1: 8 for 32 bits, 1 for 16, else 0
  int attributes = -1;  // a TGA 2.0 extension area with this attributes type, when >= 0
};
// Colour-mapped files use the picture's red channel as the index into a
// 256-entry map of (i, 255 - i, i / 2, i | 1) colours.
std::vector<uint8_t> make_tga(const rgba_picture& picture, const tga_options& options);

}  // namespace iconmill::test
