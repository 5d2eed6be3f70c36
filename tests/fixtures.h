#pragma once
// Test inputs made in memory with each format's reference encoder (libpng,
// libjpeg, giflib, libwebp), so that the tests ship no binary files and every
// variant can be produced on demand. A fixture that cannot be made is a bug in
// the test: the encoders' errors print a message and abort.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/picture.h"

namespace iconmill::test {

// A deterministic picture: smooth horizontal red, vertical green and
// diagonal blue ramps, so lossy codecs reproduce it closely. With alpha, the
// alpha channel ramps from 0 at the top-left to 255 at the bottom-right;
// without it, alpha is 255. Any size of at least 1x1.
rgba_picture make_pattern(uint32_t width, uint32_t height, bool with_alpha);

// ---- PNG -----------------------------------------------------------------

// PNG colour types, as stored in IHDR.
enum png_colour_type : int {
  png_grey = 0,
  png_rgb = 2,
  png_palette = 3,
  png_grey_alpha = 4,
  png_rgba = 6,
};

// Samples per pixel in the file for a colour type (1 for palette indices).
int png_channels(int colour_type);

struct png_rgb_entry {
  uint8_t r = 0, g = 0, b = 0;
};

struct png_spec {
  uint32_t width = 1;
  uint32_t height = 1;
  int colour_type = png_rgba;
  int bit_depth = 8;       // 1, 2, 4, 8 or 16, as the colour type allows
  bool interlace = false;  // Adam7
  // width * height * png_channels(colour_type) values, rows top-down, each in
  // [0, 2^bit_depth). Written as given: palette indices are not checked
  // against the palette.
  std::vector<uint16_t> samples;
  std::vector<png_rgb_entry> palette;  // PLTE, colour type 3 only
  std::vector<uint8_t> palette_alpha;  // tRNS for colour type 3; may be shorter than PLTE
  // tRNS key colour for colour types 0 (grey in [0]) and 2 (r, g, b), in
  // sample units of the bit depth.
  std::optional<std::array<uint16_t, 3>> trns_key;
  double gamma = 0;  // writes a gAMA chunk when non-zero
};

std::vector<uint8_t> make_png(const png_spec& recipe);

// The picture as an 8-bit RGBA PNG.
std::vector<uint8_t> make_png(const rgba_picture& picture);

// Appends one chunk (length, type, data, CRC) to a PNG file under
// construction, for hand-made files that no encoder would write.
void append_png_chunk(std::vector<uint8_t>& file, std::string_view type,
                      std::span<const uint8_t> data);

// ---- JPEG ----------------------------------------------------------------

// Baseline (or progressive) JPEG of the picture's colours; alpha is dropped.
// `grey` stores one channel, the rounded Rec. 601 luma
// (299 R + 587 G + 114 B) / 1000, which grey_of() also returns.
std::vector<uint8_t> make_jpeg(const rgba_picture& picture, int quality, bool grey,
                               bool progressive = false);
uint8_t grey_of(uint8_t r, uint8_t g, uint8_t b);

// Four-channel JPEG with an Adobe marker, holding the picture's colours as
// inverted CMYK the way Adobe applications write it: stored C = R * 255 / K',
// M and Y alike, and stored K' = max(R, G, B), so that a reader computes
// R = C * K' / 255. `ycck` stores it colour-transformed as YCCK.
std::vector<uint8_t> make_jpeg_cmyk(const rgba_picture& picture, int quality, bool ycck);

// ---- GIF -----------------------------------------------------------------

struct gif_rgb_entry {
  uint8_t r = 0, g = 0, b = 0;
};

struct gif_frame {
  uint16_t left = 0;
  uint16_t top = 0;
  uint16_t width = 1;
  uint16_t height = 1;
  std::vector<uint8_t> indices;              // width * height, rows top-down
  std::vector<gif_rgb_entry> local_palette;  // empty: the frame uses the global one
  int transparent_index = -1;                // >= 0 writes a Graphics Control Extension
  bool interlace = false;
};

struct gif_spec {
  uint16_t screen_width = 1;
  uint16_t screen_height = 1;
  std::vector<gif_rgb_entry> global_palette;  // empty: no global colour table
  std::vector<gif_frame> frames;              // may be empty
};

// Palettes are padded with black to the next power of two (at least 2), as
// the format requires. giflib masks indices to the palette's bit width.
std::vector<uint8_t> make_gif(const gif_spec& recipe);

// ---- WebP ----------------------------------------------------------------

// Lossless (exact, including colours under transparent pixels) or lossy at
// quality 90 with losslessly coded alpha.
std::vector<uint8_t> make_webp(const rgba_picture& picture, bool lossless);

struct webp_frame {
  rgba_picture picture;
  int x = 0;  // offsets must be even
  int y = 0;
};

// Animated WebP (VP8X + ANIM + ANMF) on a canvas of the given size, every
// frame lossless, no blending, dispose to background, and opaque white as
// the ANIM background colour.
std::vector<uint8_t> make_animated_webp(int canvas_width, int canvas_height,
                                        const std::vector<webp_frame>& frames);

// ---- ICO -----------------------------------------------------------------

// A DIB as icons store it (no file header): a BITMAPINFOHEADER whose height
// is twice the picture's, the colour bitmap bottom-up at `bits` per pixel,
// then the AND mask, set where alpha is 0. 32 bits: B G R A. 24 bits: B G R.
// 1, 4 and 8 bits: indices into a palette of the picture's distinct colours
// (alpha left out) in order of first appearance, padded with black to
// 2^bits entries; more colours than that abort.
std::vector<uint8_t> make_icon_dib(const rgba_picture& picture, int bits);

struct ico_image {
  std::vector<uint8_t> data;  // a whole PNG file or a DIB
  uint32_t width = 0;         // for the directory; 256 and more are written as 0
  uint32_t height = 0;
  uint16_t planes = 1;  // a cursor's hotspot x
  uint16_t bits = 32;   // a cursor's hotspot y
};

// An icon (type 1) or cursor (type 2) file: the directory, then each image's
// data in order, with its true byte count and offset.
std::vector<uint8_t> make_ico(const std::vector<ico_image>& images, bool cursor = false);

// ---- ICNS ----------------------------------------------------------------

struct icns_element {
  std::string type;           // four characters: "ic07", "is32", "s8mk"
  std::vector<uint8_t> data;  // after the element's header
};

// "icns", the file's length, then each element (type, length with its
// header, data) in order.
std::vector<uint8_t> make_icns(const std::vector<icns_element>& elements);

// One channel run-length coded as ICNS stores it: n < 128 then n + 1 bytes;
// n >= 128 then one byte repeated n - 125 times (runs of 3 to 130).
std::vector<uint8_t> icns_rle(const std::vector<uint8_t>& channel);

// The entries of a picture of `side` square: the three colour channels, run-
// length coded one after another (is32, il32, ih32, it32 after its four zero
// bytes), the mask (its alpha, s8mk...), and ARGB ("ARGB" then the four
// channels coded, alpha first; ic04, ic05, icsb).
std::vector<uint8_t> icns_rgb_rle(const rgba_picture& picture);
std::vector<uint8_t> icns_mask(const rgba_picture& picture);
std::vector<uint8_t> icns_argb(const rgba_picture& picture);

// ---- BMP -----------------------------------------------------------------

// A DIB or a BMP file written field by field (there is no reference encoder
// to link): any header size, depth, compression, palette and masks, with the
// pixels given as stored values, so that files no encoder writes can be made.
struct bmp_spec {
  uint32_t header_size = 40;  // 12 (OS/2 core), 16..64 (OS/2 2.x), 40, 52, 56, 108, 124
  int32_t width = 1;
  int32_t height = 1;  // the picture's rows; negative writes them top-down
  uint32_t bits = 32;
  uint32_t compression = 0;
  uint32_t colours_used = 0;
  std::vector<uint32_t> palette;    // 0xRRGGBB entries
  std::array<uint32_t, 4> masks{};  // in the header (52 bytes and more) or after a 40-byte one
  // width * |height| values, rows top-down: palette indices, 0xRRGGBB at 24
  // bits, the stored little-endian value at 16 and 32 bits.
  std::vector<uint32_t> pixels;
  std::vector<uint8_t> encoded;  // RLE data, written in place of the pixels
};

// Rows of `bits`-bit values, each row padded to 4 bytes, bottom-up unless
// `top_down`.
std::vector<uint8_t> pack_dib_rows(uint32_t width, uint32_t height, uint32_t bits,
                                   const std::vector<uint32_t>& values, bool top_down);

// The DIB header with `stored_height` in its height field, the masks after a
// 40-byte one, the palette (RGBTRIPLEs for a core header), then the pixels.
std::vector<uint8_t> make_dib(const bmp_spec& recipe, int32_t stored_height);

// A BMP file: BITMAPFILEHEADER and make_dib(recipe, recipe.height).
std::vector<uint8_t> make_bmp(const bmp_spec& recipe);

// The picture as a 24-bit BMP (alpha dropped), or as a 32-bit one with a V5
// header and B G R A masks.
std::vector<uint8_t> make_bmp(const rgba_picture& picture, bool with_alpha);

// The picture as a 32-bit BI_RGB BMP with a 40-byte header, its alpha in the
// fourth byte of each pixel, which the format leaves undefined (Pillow
// writes RGBA so).
std::vector<uint8_t> make_bmp_rgb32(const rgba_picture& picture);

// ---- Files ---------------------------------------------------------------

// Writes the bytes to `path`, replacing any file there. Aborts on failure.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// `data` compressed as one gzip member (an SVGZ file, for an SVG document).
std::vector<uint8_t> make_gzip(std::string_view data);

}  // namespace iconmill::test
