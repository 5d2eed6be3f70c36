#pragma once
// Device-independent bitmaps as icons and cursors store them: a DIB header
// (BITMAPINFOHEADER or a larger one) whose height counts the colour bitmap
// and the AND mask together, a palette for 1, 4 and 8 bits, the colour
// bitmap bottom-up, then the AND mask (1 bit a pixel, rows padded to 32 bits,
// bit set = transparent). Shared by both builds, with the BMP decoder, which
// reads its pixels through the dib:: routines below.
//
// Errors carry no format name in their detail: the caller puts the
// container's ("ICO: entry 3: ...").

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "image/error.h"
#include "image/picture.h"

namespace iconmill {

// What an entry's own header says, read without decoding it.
struct icon_dib_header {
  uint32_t width = 0;
  uint32_t height = 0;  // the picture's: half the header's, rounded down
  uint32_t bits = 0;    // bits per pixel: 1, 4, 8, 16, 24 or 32
};

// Refuses what decode_icon_dib() would refuse from the header alone (its
// size, depth, compression, a negative width or height); the dimensions are
// not checked against the limits here.
error read_icon_dib_header(std::span<const uint8_t> entry, icon_dib_header& out);

// Decodes the entry to RGBA8. Transparency: for 32 bits the alpha channel
// where any pixel has non-zero alpha, else the AND mask (as Windows does);
// for the other depths the AND mask alone. A set mask bit is transparent
// whatever the colour under it (an "inverting" pixel on screen). Checks the
// dimensions against the limits and the entry's length against what the
// header declares before allocating.
//
// Accepted: headers of 40, 52, 56, 108 and 124 bytes; 1, 4 and 8 bits with a
// palette of biClrUsed RGBQUADs (2^bits when it is 0), 16 bits (5-5-5) and
// 24 and 32 bits BI_RGB, 16 and 32 bits BI_BITFIELDS and BI_ALPHABITFIELDS.
// An odd biHeight is halved rounding down. A palette index past the palette
// is damage, as in a BMP file. An entry that ends right after its colour
// bitmap has no AND mask and is opaque (real files do this); one that ends
// inside the mask is cut short.
error decode_icon_dib(std::span<const uint8_t> entry, rgba_picture& out);

namespace dib {

// biCompression. OS/2 2.x headers give 3 and 4 other meanings (Huffman 1D
// and RLE24); header::os2 says which applies.
enum compression : uint32_t {
  bi_rgb = 0,
  bi_rle8 = 1,
  bi_rle4 = 2,
  bi_bitfields = 3,
  bi_jpeg = 4,
  bi_png = 5,
  bi_alphabitfields = 6,
};

// A DIB header's fields, whichever of its sizes it came in.
struct header {
  uint32_t size = 0;  // its first field
  int32_t width = 0;
  int32_t height = 0;  // as stored: negative for a top-down bitmap
  uint32_t bits = 0;
  uint32_t compression = bi_rgb;
  uint32_t colours_used = 0;  // biClrUsed; always 0 in a core header
  // Red, green, blue and alpha masks, from the header or from the 12 or 16
  // bytes that follow a 40-byte one; zero where the file gives none.
  std::array<uint32_t, 4> masks{};
  bool core = false;  // BITMAPCOREHEADER (12 bytes): RGBTRIPLE palette entries
  bool os2 = false;   // OS/2 2.x: 16 to 64 bytes, other than 40, 52 and 56
  size_t end = 0;     // bytes of the header and of the masks after it
};

// Reads the header at the start of `bytes`. Core and OS/2 2.x headers are
// taken only where `os2_allowed`; the masks after a 40-byte header are read
// when the compression says they are there. Nothing is judged beyond the
// header's size and its length in `bytes`.
error read_header(std::span<const uint8_t> bytes, bool os2_allowed, header& out);

// Bytes of one stored row: width * bits, padded to 4 bytes.
inline uint64_t row_bytes(uint64_t width, uint64_t bits) { return (width * bits + 31) / 32 * 4; }

// One bit field of a 16- or 32-bit pixel, scaled to 8 bits exactly:
// (v * 255 + max / 2) / max for the field's value v and its largest value
// max, by table for fields of up to 8 bits.
struct field {
  uint32_t mask = 0;
  uint32_t shift = 0;
  uint32_t max = 0;  // 0: no field
  std::array<uint8_t, 256> table{};
};

// How one stored row becomes RGBA8.
struct pixel_format {
  enum class kind { indexed, bgr, bgrx, fields };
  kind type = kind::bgr;
  uint32_t width = 0;
  uint32_t bits = 0;
  // Indexed: RGBA entries, opaque; an index at or past palette_size is
  // refused.
  std::array<std::array<uint8_t, 4>, 256> palette{};
  uint32_t palette_size = 0;
  std::array<field, 4> fields{};  // red, green, blue, alpha
  // bgrx and fields: the stored alpha is used; else every pixel is opaque.
  bool alpha = false;
};

// Sets `out` for 1-, 4- or 8-bit indices through the palette at `entries`
// (`count` entries of 3 or 4 bytes, B G R [reserved]; at most 256 are kept).
void set_indexed(pixel_format& out, uint32_t width, uint32_t bits, const uint8_t* entries,
                 size_t count, size_t entry_bytes);

// Sets `out` for 16- or 32-bit pixels with the given red, green, blue and
// alpha masks (alpha 0: none). Refuses a mask that is not one run of bits,
// masks that overlap and a mask past the pixel's bits, with the reason in
// words and no format name. out.alpha is set where an alpha mask is given.
error set_fields(pixel_format& out, uint32_t width, uint32_t bits,
                 const std::array<uint32_t, 4>& masks);

// Refuses a depth other than 1, 4, 8, 16, 24 and 32 bits a pixel: 2 and 64
// as unsupported (they exist), any other as damage.
error check_depth(uint32_t bits);

// What the fourth byte of a 32-bit BI_RGB pixel is, which its own format
// leaves undefined.
enum class fourth_byte {
  // Alpha: an icon's entry, whose alpha Windows draws (where some pixel has
  // it non-zero; see decode_icon_dib()).
  alpha,
  // Nothing, every pixel opaque: a BMP file, as Windows' own BMP codec,
  // browsers and Pillow read it; legacy files leave junk there.
  ignored,
};

// Sets `out` for the 16-, 24- and 32-bit pixels that `h` describes: BGR,
// BGRX (its fourth byte as `fourth` says), 5-5-5 for 16-bit BI_RGB, or
// h.masks' bit fields (see set_fields()).
error set_direct(pixel_format& out, uint32_t width, const header& h, fourth_byte fourth);

// Unpacks one stored row into `rgba` (width * 4 bytes). Returns the first
// palette index that is out of range, or -1.
int unpack_row(const pixel_format& format, const uint8_t* row, uint8_t* rgba);

// Whether any pixel of `rows` rows, `stride` bytes apart, has a non-zero
// stored alpha (bgrx: the fourth byte; fields: the alpha field).
bool any_alpha(const pixel_format& format, const uint8_t* rows, size_t stride, uint32_t count);

// "palette index 5 out of range: the palette has 4 colours"
std::string bad_index_text(int index, uint32_t palette_size);

}  // namespace dib

}  // namespace iconmill
