// TIFF through libtiff, first directory (page) only, read from memory.
//
// Two ways through, both handing rows on as they are decoded:
// - Grey, palette, RGB and CMYK at 1 to 16 bits per sample, and YCbCr with
//   JPEG compression (which libjpeg turns into RGB), are read as samples and
//   converted here. This keeps unassociated alpha exact: libtiff's RGBA
//   interface premultiplies it, losing the colour of barely visible pixels.
//   A stripped file is read a row at a time (one libtiff handle per plane
//   when the planes are separate), so a file of one huge strip costs one row;
//   a tiled one a row of tiles at a time.
// - Everything else that libtiff's RGBA interface reads (YCbCr with other
//   compressions, old-style JPEG, tiles of unusual width) goes through it, a
//   strip or a row of tiles at a time, its premultiplied output
//   un-premultiplied here. Its CIE L*a*b* and LogLuv conversions are refused
//   (see read_layout).
// The orientation tag is ignored, as EXIF's is: pixels as stored, the first
// row at the top. Nothing libtiff says reaches the terminal: its words come
// back through per-handle handlers, and its global ones are silenced.

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/byte_reader.h"
#include "image/decode/decoders.h"
#include "image/limits.h"
#include "image/premultiply.h"

namespace iconmill {

namespace {

// What libtiff may allocate at once: half of a whole picture as 8-bit RGBA
// (the raw and decoded strips of the largest pictures go through our own
// buffers or the file itself, mapped).
constexpr tmsize_t max_library_allocation = tmsize_t{128} << 20;
// What one of our own buffers (a tile, a row of tiles, a strip of RGBA) may
// take: a whole picture as 8-bit RGBA.
constexpr uint64_t max_buffer_bytes = max_pixels * 4;
constexpr uint16_t max_samples_per_pixel = 16;

// ---- libtiff's access to the file, held in memory --------------------------

struct memory_file {
  const uint8_t* data;
  uint64_t size;
  uint64_t position = 0;
};

tmsize_t read_memory(thandle_t handle, void* buffer, tmsize_t length) {
  auto* f = static_cast<memory_file*>(handle);
  if (length <= 0 || f->position >= f->size) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(length), f->size - f->position);
  std::memcpy(buffer, f->data + f->position, n);
  f->position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t write_nothing(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_memory(thandle_t handle, toff_t offset, int whence) {
  auto* f = static_cast<memory_file*>(handle);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->position;
  if (whence == SEEK_END) base = f->size;
  // Offsets are unsigned; a "negative" one wraps, which is what libtiff means.
  f->position = base + offset;
  return f->position;
}

int close_nothing(thandle_t) { return 0; }

toff_t memory_size(thandle_t handle) { return static_cast<memory_file*>(handle)->size; }

// libtiff reads strips straight from a mapped file instead of copying them.
int map_memory(thandle_t handle, void** base, toff_t* size) {
  auto* f = static_cast<memory_file*>(handle);
  *base = const_cast<uint8_t*>(f->data);
  *size = f->size;
  return 1;
}

void unmap_nothing(thandle_t, void*, toff_t) {}

// ---- libtiff's words ---------------------------------------------------------

struct library_words {
  std::string first_error;  // the first is the cause; later ones follow from it
};

int keep_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* words = static_cast<library_words*>(user);
  if (!words->first_error.empty()) return 1;
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  std::string said = text[0] ? text : (module ? module : "");
  // Some messages run over two lines; the tool's message is one.
  for (char& c : said) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  while (!said.empty() && said.back() == ' ') said.pop_back();
  words->first_error = std::move(said);
  return 1;
}

int drop_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff's default handlers print to stderr; anything not routed through a
// handle's own handlers (there should be nothing) is dropped instead.
void silence_global_handlers() {
  static const bool silenced = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
    return true;
  }();
  (void)silenced;
}

error library_failure(const library_words& words, const char* fallback) {
  const std::string& said = words.first_error.empty() ? std::string(fallback) : words.first_error;
  // libtiff's refusal of an allocation over max_library_allocation.
  if (said.find("limit defined in open options") != std::string::npos) {
    return make_error(error_code::picture_too_large, "TIFF: " + said);
  }
  return damaged("TIFF", said);
}

struct tiff_closer {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using tiff_ptr = std::unique_ptr<TIFF, tiff_closer>;

struct options_freer {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// One handle on the file, at its first directory. Each handle reads through
// its own `file` position.
tiff_ptr open_tiff(memory_file& file, library_words& words) {
  std::unique_ptr<TIFFOpenOptions, options_freer> options(TIFFOpenOptionsAlloc());
  if (!options) throw std::bad_alloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), max_library_allocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_error, &words);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), drop_warning, nullptr);
  tiff_ptr tif(TIFFClientOpenExt("TIFF", "r", &file, read_memory, write_nothing, seek_memory,
                                 close_nothing, memory_size, map_memory, unmap_nothing,
                                 options.get()));
  // What libtiff complained of and read past is not why anything later fails.
  if (tif) words.first_error.clear();
  return tif;
}

// ---- The directory ---------------------------------------------------------

enum class colour_kind { grey, palette, rgb, cmyk };

// How the first directory's pixels are stored, as far as reading them needs.
struct layout {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0;
  uint16_t samples = 0;  // per pixel, extra samples included
  bool separate = false;
  bool tiled = false;
  uint32_t tile_width = 0, tile_height = 0;
  uint32_t rows_per_strip = 0;  // of a stripped file, at most the height
  uint16_t compression = COMPRESSION_NONE;
  colour_kind kind = colour_kind::grey;
  bool min_is_white = false;
  uint16_t colour_samples = 0;  // those this kind reads: 1, 3 or 4
  int alpha = -1;               // the alpha sample's index, or -1
  bool associated = false;      // premultiplied alpha
  const uint16_t* colour_map[3] = {};
};

std::string number(uint64_t v) { return std::to_string(v); }

bool compression_name(uint16_t compression, std::string& name) {
  const TIFFCodec* codec = TIFFFindCODEC(compression);
  if (!codec || !codec->name) return false;
  name = codec->name;
  return true;
}

// libtiff's maximum output of one byte of each compression, where there is
// one: a file whose strips could not fill the picture even so is refused
// before anything is decoded.
uint64_t max_expansion(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;  // two bytes repeat one 128 times
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return 1032;
    case COMPRESSION_LZW:
      return 4096 * 8 / 9;  // a code of at least 9 bits, a string of at most 4096 bytes
    default:
      return 0;  // unbounded, or nearly so (CCITT, JPEG, LZMA, ZSTD, ...)
  }
}

// Every strip or tile within the file, and enough of them for the picture.
error check_striles(TIFF* tif, const layout& l, uint64_t file_size) {
  const char* what = l.tiled ? "tile" : "strip";
  const uint32_t count = l.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (count == 0) return damaged("TIFF", std::string("no ") + what + "s");
  uint64_t stored = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t offset = TIFFGetStrileOffset(tif, i);
    const uint64_t bytes = TIFFGetStrileByteCount(tif, i);
    if (offset > file_size || bytes > file_size - offset) {
      return damaged("TIFF", std::string("the file is cut short: ") + what + " " + number(i + 1) +
                                 " of " + number(count) + " ends at byte " +
                                 number(offset + bytes) + ", the file has " + number(file_size));
    }
    stored += bytes;
  }
  const uint64_t expansion = max_expansion(l.compression);
  if (expansion == 0) return {};
  // Tiles are stored whole, even where they overhang the picture.
  uint64_t needed = 0;
  if (l.tiled) {
    if (__builtin_mul_overflow(static_cast<uint64_t>(TIFFTileSize64(tif)), count, &needed)) {
      needed = UINT64_MAX;
    }
  } else {
    // At most 2^15 rows of 2^15 pixels of 16 samples of 16 bits.
    needed =
        static_cast<uint64_t>(TIFFScanlineSize64(tif)) * l.height * (l.separate ? l.samples : 1);
  }
  if (stored < (needed + expansion - 1) / expansion) {
    std::string name = "uncompressed";
    if (l.compression != COMPRESSION_NONE) compression_name(l.compression, name);
    return damaged("TIFF", number(l.width) + "x" + number(l.height) + " pixels need " +
                               number(needed) + " bytes of image data, more than " +
                               number(stored) + " bytes of " + name + " data can hold");
  }
  return {};
}

// libtiff hands JBIG data to jbig-kit without comparing the size that the
// data's own header (BIH) declares with the picture's, and jbig-kit then
// allocates and loops for that size: four bytes of a 200-byte file can keep
// it busy for minutes. So the header must declare the picture.
error check_jbig_header(TIFF* tif, const layout& l, std::span<const uint8_t> bytes) {
  if (TIFFNumberOfStrips(tif) != 1) return damaged("TIFF", "JBIG data in more than one strip");
  const uint64_t offset = TIFFGetStrileOffset(tif, 0);
  if (TIFFGetStrileByteCount(tif, 0) < 20) return damaged("TIFF", "JBIG data without its header");
  uint8_t header[20];
  std::memcpy(header, bytes.data() + offset, sizeof header);  // within the file: check_striles
  // libtiff stores the data bit-reversed unless the fill order is
  // least significant bit first.
  uint16_t fill_order = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill_order);
  if (fill_order == FILLORDER_MSB2LSB) TIFFReverseBits(header, sizeof header);
  const uint32_t width = read_be32(header + 4), height = read_be32(header + 8),
                 stripe = read_be32(header + 12);
  const bool one_layer = header[0] == 0 && header[1] == 0 && header[2] == 1;
  if (!one_layer || width != l.width || height > l.height || stripe == 0) {
    return damaged("TIFF", "JBIG data of " + number(width) + "x" + number(height) +
                               " pixels in a picture of " + number(l.width) + "x" +
                               number(l.height));
  }
  return {};
}

// Whether our own sample reading takes the directory (else the RGBA
// interface does), filling in `l`; or why the file cannot be read.
error read_layout(TIFF* tif, layout& l, bool& own_samples) {
  uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  uint16_t extra_count = 0;
  const uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l.compression);
  const uint16_t compression = l.compression;
  l.separate = planar == PLANARCONFIG_SEPARATE && l.samples > 1;
  l.tiled = TIFFIsTiled(tif);
  if (l.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.tile_height);
    if (l.tile_width == 0 || l.tile_height == 0) return damaged("TIFF", "tiles of no pixels");
  } else {
    l.rows_per_strip = l.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &l.rows_per_strip);
    if (l.rows_per_strip == 0) return damaged("TIFF", "strips of no rows");
    l.rows_per_strip = std::min(l.rows_per_strip, l.height);
  }
  if (l.bits < 1 || l.bits > 16) {
    return make_error(error_code::unsupported_image,
                      "TIFF: " + number(l.bits) + " bits per sample (1 to 16 are read)");
  }
  if (l.samples < 1 || l.samples > max_samples_per_pixel) {
    return make_error(error_code::unsupported_image,
                      "TIFF: " + number(l.samples) + " samples per pixel (at most " +
                          number(max_samples_per_pixel) + " are read)");
  }
  if (format == SAMPLEFORMAT_IEEEFP || format == SAMPLEFORMAT_COMPLEXIEEEFP) {
    return make_error(error_code::unsupported_image, "TIFF: floating-point samples");
  }
  if (format == SAMPLEFORMAT_INT || format == SAMPLEFORMAT_COMPLEXINT) {
    return make_error(error_code::unsupported_image, "TIFF: signed integer samples");
  }
  if (!TIFFIsCODECConfigured(compression)) {
    std::string name;
    return make_error(error_code::unsupported_image,
                      "TIFF: compression " + number(compression) +
                          (compression_name(compression, name) ? " (" + name + ")" : "") +
                          " is not read");
  }
  if (extra_count > l.samples) extra_count = l.samples;  // libtiff allows no more
  const uint16_t colour_channels = static_cast<uint16_t>(l.samples - extra_count);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
    // What libtiff's RGBA interface assumes.
    if (colour_channels == 1) {
      const bool fax = compression == COMPRESSION_CCITTRLE ||
                       compression == COMPRESSION_CCITTFAX3 ||
                       compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
      photometric = fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
    } else if (colour_channels == 3) {
      photometric = PHOTOMETRIC_RGB;
    } else {
      return damaged("TIFF", "no photometric interpretation");
    }
  }

  own_samples = true;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      l.kind = colour_kind::grey;
      l.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
      l.colour_samples = 1;
      break;
    case PHOTOMETRIC_PALETTE: {
      l.kind = colour_kind::palette;
      l.colour_samples = 1;
      uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) {
        return damaged("TIFF", "a palette picture without a colour map");
      }
      l.colour_map[0] = r;
      l.colour_map[1] = g;
      l.colour_map[2] = b;
      break;
    }
    case PHOTOMETRIC_RGB:
      l.kind = colour_kind::rgb;
      l.colour_samples = 3;
      break;
    case PHOTOMETRIC_YCBCR:
      // libjpeg converts to RGB, at full resolution; other compressions are
      // converted by the RGBA interface.
      if (compression != COMPRESSION_JPEG || l.separate) {
        own_samples = false;
        break;
      }
      if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
        return library_failure({}, "the JPEG colour conversion cannot be set");
      }
      l.kind = colour_kind::rgb;
      l.colour_samples = 3;
      break;
    case PHOTOMETRIC_SEPARATED: {
      uint16_t inks = INKSET_CMYK;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
      if (inks != INKSET_CMYK) {
        own_samples = false;  // the RGBA interface words the refusal
        break;
      }
      l.kind = colour_kind::cmyk;
      l.colour_samples = 4;
      break;
    }
    // libtiff converts these in floating point, through the C library's
    // powers and logarithms, whose last bits differ between processors: the
    // same file would give another icon on arm64 than on x86-64.
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      return make_error(error_code::unsupported_image, "TIFF: CIE L*a*b* colour is not read");
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
      return make_error(error_code::unsupported_image,
                        "TIFF: LogL and LogLuv (high dynamic range) colour is not read");
    default:
      own_samples = false;
      break;
  }
  if (!own_samples) return {};
  if (colour_channels < l.colour_samples) {
    return damaged("TIFF", "photometric interpretation " + number(photometric) + " needs " +
                               number(l.colour_samples) +
                               " colour samples per pixel, the file has " +
                               number(colour_channels));
  }
  // Only the first extra sample can be the alpha, as for the RGBA interface.
  if (extra_count > 0 &&
      (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA)) {
    l.alpha = colour_channels;
    l.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  // A tile's row must start on a byte of the picture's row: tiles are
  // normally a multiple of 16 pixels wide.
  if (l.tiled && (uint64_t{l.tile_width} * (l.separate ? 1 : l.samples) * l.bits) % 8 != 0) {
    own_samples = false;
  }
  return {};
}

// ---- Samples to RGBA --------------------------------------------------------

uint8_t narrow(uint32_t v, uint32_t top) { return static_cast<uint8_t>((v * 255 + top / 2) / top); }

// Turns the rows that libtiff decodes (one per plane) into RGBA.
class sample_converter {
 public:
  explicit sample_converter(const layout& l) : l_(l) {
    const uint32_t top = (1u << l.bits) - 1;
    narrow_.resize(size_t{top} + 1);
    for (uint32_t v = 0; v <= top; ++v) narrow_[v] = narrow(v, top);
    if (l.kind == colour_kind::palette) {
      // Some writers store 8-bit values; libtiff's RGBA interface assumes
      // so when no entry is larger.
      bool wide = false;
      for (int c = 0; c < 3; ++c) {
        for (uint32_t v = 0; v <= top; ++v) wide = wide || l.colour_map[c][v] > 255;
      }
      palette_.resize((size_t{top} + 1) * 3);
      for (int c = 0; c < 3; ++c) {
        for (uint32_t v = 0; v <= top; ++v) {
          const uint16_t m = l.colour_map[c][v];
          palette_[v * 3 + c] = static_cast<uint8_t>(wide ? m >> 8 : m);
        }
      }
    }
    // The samples read, in order: the colour ones, then the alpha.
    for (int s = 0; s < l.colour_samples; ++s) which_.push_back(s);
    if (l.alpha >= 0) which_.push_back(l.alpha);
    unpacked_.resize(size_t{l.width} * which_.size());
  }

  // The planes each hold a row in libtiff's layout: one plane of all the
  // samples when contiguous, else one plane per sample.
  void convert(const uint8_t* const* planes, uint8_t* rgba) {
    if (fast_eight_bits(planes[0], rgba)) return;
    const size_t n = which_.size();
    for (size_t k = 0; k < n; ++k) {
      if (l_.separate) {
        unpack(planes[which_[k]], 1, 0, k, n);
      } else {
        unpack(planes[0], l_.samples, which_[k], k, n);
      }
    }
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

 private:
  // Sample `first` of every `stride` in a packed row, into every `out_stride`
  // place of unpacked_ from `out_first`.
  void unpack(const uint8_t* row, size_t stride, size_t first, size_t out_first,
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
  bool fast_eight_bits(const uint8_t* p, uint8_t* rgba) const {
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

  const layout& l_;
  std::vector<uint8_t> narrow_;   // a sample to 8 bits
  std::vector<uint8_t> palette_;  // RGB of each index
  std::vector<int> which_;
  std::vector<uint16_t> unpacked_;
};

// Bytes of one row of one plane (all samples when contiguous) for
// `pixels` pixels.
uint64_t plane_row_bytes(const layout& l, uint64_t pixels) {
  return (pixels * (l.separate ? 1 : l.samples) * l.bits + 7) / 8;
}

// The planes that are read: one when contiguous, else those of the samples
// the conversion uses (the others stay null).
std::vector<int> planes_read(const layout& l) {
  if (!l.separate) return {0};
  std::vector<int> planes;
  for (int s = 0; s < l.colour_samples; ++s) planes.push_back(s);
  if (l.alpha >= 0) planes.push_back(l.alpha);
  return planes;
}

error read_stripped(std::span<const uint8_t> bytes, TIFF* first, library_words& words,
                    const layout& l, row_sink& out) {
  const std::vector<int> planes = planes_read(l);
  const uint64_t row_bytes = plane_row_bytes(l, l.width);
  if (static_cast<uint64_t>(TIFFScanlineSize64(first)) != row_bytes) {
    return library_failure(words, "unexpected row size");
  }
  // JBIG's codec decodes whole strips only; the others a row at a time.
  const bool whole_strips = l.compression == COMPRESSION_JBIG;
  const uint64_t buffer_rows = whole_strips ? l.rows_per_strip : 1;
  if (row_bytes * buffer_rows * planes.size() > max_buffer_bytes) {
    return make_error(error_code::picture_too_large,
                      "TIFF: strips of " + number(l.rows_per_strip) + " rows need " +
                          number(row_bytes * buffer_rows * planes.size()) + " bytes");
  }
  // Rows of each plane come from a handle of their own: libtiff decodes one
  // strip at a time per handle, and going back and forth between the planes'
  // strips would decode each strip again from its start for every row.
  std::vector<std::unique_ptr<memory_file>> files;
  std::vector<tiff_ptr> handles;
  std::vector<TIFF*> readers(planes.size(), first);
  for (size_t i = 1; i < planes.size() && !whole_strips; ++i) {
    files.push_back(std::make_unique<memory_file>(memory_file{bytes.data(), bytes.size()}));
    handles.push_back(open_tiff(*files.back(), words));
    if (!handles.back()) return library_failure(words, "the file cannot be opened again");
    readers[i] = handles.back().get();
  }
  std::vector<std::vector<uint8_t>> buffers(planes.size(),
                                            std::vector<uint8_t>(row_bytes * buffer_rows));
  std::vector<const uint8_t*> plane_rows(l.separate ? l.samples : 1, nullptr);
  sample_converter convert(l);
  std::vector<uint8_t> rgba(size_t{l.width} * 4);
  if (error e = out.begin(l.width, l.height)) return e;
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint32_t in_strip = y % l.rows_per_strip;
    for (size_t i = 0; i < planes.size(); ++i) {
      const auto plane = static_cast<uint16_t>(planes[i]);
      if (!whole_strips) {
        if (TIFFReadScanline(readers[i], buffers[i].data(), y, plane) < 0) {
          return library_failure(words, "a row cannot be read");
        }
      } else if (in_strip == 0) {
        const uint32_t rows = std::min(l.rows_per_strip, l.height - y);
        if (TIFFReadEncodedStrip(first, TIFFComputeStrip(first, y, plane), buffers[i].data(),
                                 static_cast<tmsize_t>(row_bytes * rows)) < 0) {
          return library_failure(words, "a strip cannot be read");
        }
      }
      plane_rows[planes[i]] = buffers[i].data() + (whole_strips ? in_strip * row_bytes : 0);
    }
    convert.convert(plane_rows.data(), rgba.data());
    out.row(rgba.data());
  }
  return {};
}

error too_large_tiles(const layout& l, uint64_t bytes) {
  return make_error(error_code::picture_too_large, "TIFF: tiles of " + number(l.tile_width) + "x" +
                                                       number(l.tile_height) + " pixels need " +
                                                       number(bytes) + " bytes a row of tiles");
}

error read_tiled(TIFF* tif, library_words& words, const layout& l, row_sink& out) {
  const std::vector<int> planes = planes_read(l);
  const uint64_t tile_bytes = static_cast<uint64_t>(TIFFTileSize64(tif));
  const uint64_t tile_row_bytes = plane_row_bytes(l, l.tile_width);
  const uint64_t row_bytes = plane_row_bytes(l, l.width);
  const uint32_t band_height = std::min(l.tile_height, l.height);
  const uint64_t band_bytes = row_bytes * band_height;
  if (tile_bytes == 0 || tile_bytes != tile_row_bytes * l.tile_height) {
    return library_failure(words, "unexpected tile size");
  }
  if (tile_bytes > max_buffer_bytes || band_bytes * planes.size() > max_buffer_bytes) {
    return too_large_tiles(l, band_bytes * planes.size());
  }
  std::vector<uint8_t> tile(tile_bytes);
  std::vector<std::vector<uint8_t>> bands(planes.size(), std::vector<uint8_t>(band_bytes));
  std::vector<const uint8_t*> plane_rows(l.separate ? l.samples : 1, nullptr);
  sample_converter convert(l);
  std::vector<uint8_t> rgba(size_t{l.width} * 4);
  if (error e = out.begin(l.width, l.height)) return e;
  for (uint32_t top = 0; top < l.height; top += l.tile_height) {
    const uint32_t rows = std::min(l.tile_height, l.height - top);
    for (size_t i = 0; i < planes.size(); ++i) {
      for (uint32_t left = 0; left < l.width; left += l.tile_width) {
        const uint32_t index =
            TIFFComputeTile(tif, left, top, 0, static_cast<uint16_t>(l.separate ? planes[i] : 0));
        if (TIFFReadEncodedTile(tif, index, tile.data(), static_cast<tmsize_t>(tile_bytes)) < 0) {
          return library_failure(words, "a tile cannot be read");
        }
        // The tile's part within the picture; a row of it starts on a byte
        // (see read_layout).
        const uint64_t start = plane_row_bytes(l, left);
        const uint64_t length = plane_row_bytes(l, std::min(l.tile_width, l.width - left));
        for (uint32_t r = 0; r < rows; ++r) {
          std::memcpy(bands[i].data() + r * row_bytes + start, tile.data() + r * tile_row_bytes,
                      length);
        }
      }
    }
    for (uint32_t r = 0; r < rows; ++r) {
      for (size_t i = 0; i < planes.size(); ++i) {
        plane_rows[planes[i]] = bands[i].data() + r * row_bytes;
      }
      convert.convert(plane_rows.data(), rgba.data());
      out.row(rgba.data());
    }
  }
  return {};
}

// ---- The RGBA interface ------------------------------------------------------

struct rgba_image_ender {
  void operator()(TIFFRGBAImage* img) const { TIFFRGBAImageEnd(img); }
};

error read_through_rgba(TIFF* tif, library_words& words, const layout& l, row_sink& out) {
  char refusal[1024] = "";
  if (!TIFFRGBAImageOK(tif, refusal)) {
    return make_error(error_code::unsupported_image, std::string("TIFF: ") + refusal);
  }
  TIFFRGBAImage img{};
  if (!TIFFRGBAImageBegin(&img, tif, 1, refusal)) {
    return library_failure(words, refusal[0] ? refusal : "the picture cannot be read");
  }
  std::unique_ptr<TIFFRGBAImage, rgba_image_ender> ender(&img);
  // Rows as stored, the first at the top of the raster.
  img.orientation = ORIENTATION_TOPLEFT;
  img.req_orientation = ORIENTATION_TOPLEFT;
  const uint32_t band = l.tiled ? std::min(l.tile_height, l.height) : l.rows_per_strip;
  std::vector<uint32_t> raster(size_t{l.width} * band);
  std::vector<uint8_t> rgba(size_t{l.width} * 4);
  if (error e = out.begin(l.width, l.height)) return e;
  for (uint32_t top = 0; top < l.height; top += band) {
    const uint32_t rows = std::min(band, l.height - top);
    img.row_offset = static_cast<int>(top);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), l.width, rows)) {
      return library_failure(words, "the picture cannot be read");
    }
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t* p = raster.data() + size_t{r} * l.width;
      for (uint32_t x = 0; x < l.width; ++x) {
        const uint32_t a = TIFFGetA(p[x]);
        uint8_t* px = rgba.data() + size_t{x} * 4;
        px[0] = static_cast<uint8_t>(TIFFGetR(p[x]));
        px[1] = static_cast<uint8_t>(TIFFGetG(p[x]));
        px[2] = static_cast<uint8_t>(TIFFGetB(p[x]));
        px[3] = static_cast<uint8_t>(a);
        // The interface premultiplies either kind of alpha.
        if (a != 255) {
          for (int c = 0; c < 3; ++c) px[c] = unpremultiply(px[c], a);
        }
      }
      out.row(rgba.data());
    }
  }
  return {};
}

// Where the header says the first directory is; libtiff opens a file whose
// header says nowhere (0) without a word.
uint64_t first_directory_offset(std::span<const uint8_t> b) {
  const bool big_endian = b.size() >= 2 && b[0] == 'M';
  const bool bigtiff = b.size() >= 4 && b[big_endian ? 3 : 2] == 43;
  const size_t at = bigtiff ? 8 : 4, size = bigtiff ? 8 : 4;
  if (b.size() < at + size) return 1;
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i)
    v |= uint64_t{b[at + i]} << (8 * (big_endian ? size - 1 - i : i));
  return v;
}

}  // namespace

error decode_tiff(std::span<const uint8_t> bytes, row_sink& out) {
  silence_global_handlers();
  library_words words;
  memory_file file{bytes.data(), bytes.size()};
  tiff_ptr tif = open_tiff(file, words);
  if (!tif) {
    return library_failure(words, first_directory_offset(bytes) == 0
                                      ? "the file holds no image directory"
                                      : "the file cannot be opened");
  }
  layout l;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &l.width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &l.height)) {
    return damaged("TIFF", "no picture size");
  }
  if (error e = check_dimensions(l.width, l.height)) return e;
  bool own_samples = false;
  if (error e = read_layout(tif.get(), l, own_samples)) return e;
  if (error e = check_striles(tif.get(), l, bytes.size())) return e;
  if (l.compression == COMPRESSION_JBIG) {
    if (error e = check_jbig_header(tif.get(), l, bytes)) return e;
  }
  if (!own_samples) return read_through_rgba(tif.get(), words, l, out);
  if (l.tiled) return read_tiled(tif.get(), words, l, out);
  return read_stripped(bytes, tif.get(), words, l, out);
}

}  // namespace iconmill
