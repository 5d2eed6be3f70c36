#include "image/tiff/layout.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "image/byte_reader.h"
#include "image/tiff/libtiff_io.h"

namespace iconmill::tiff {

namespace {

constexpr uint16_t max_samples_per_pixel = 16;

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

// How the samples are stored: depth, count, planes, strips or tiles, sample
// format and compression, refused where they are not read.
error read_storage(TIFF* tif, layout& l) {
  uint16_t planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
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
  // JBIG is left out of both builds (see no_jbig.cc).
  if (compression == COMPRESSION_JBIG || !TIFFIsCODECConfigured(compression)) {
    std::string name;
    return make_error(error_code::unsupported_image,
                      "TIFF: compression " + number(compression) +
                          (compression_name(compression, name) ? " (" + name + ")" : "") +
                          " is not read");
  }
  return {};
}

// The photometric interpretation, or what libtiff's RGBA interface assumes
// of a file without one.
error read_photometric(TIFF* tif, uint16_t compression, uint16_t colour_channels,
                       uint16_t& photometric) {
  if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return {};
  if (colour_channels == 1) {
    const bool fax = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
                     compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
    photometric = fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
  } else if (colour_channels == 3) {
    photometric = PHOTOMETRIC_RGB;
  } else {
    return damaged("TIFF", "no photometric interpretation");
  }
  return {};
}

// libtiff converts these in floating point, through the C library's powers
// and logarithms, whose last bits differ between processors: the same file
// would give another icon on arm64 than on x86-64.
error refuse_floating_point_colour(uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      return make_error(error_code::unsupported_image, "TIFF: CIE L*a*b* colour is not read");
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
      return make_error(error_code::unsupported_image,
                        "TIFF: LogL and LogLuv (high dynamic range) colour is not read");
    default:
      return {};
  }
}

// The colour kind our own reading makes of the photometric interpretation,
// with its colour samples; own_samples false for what it leaves to the RGBA
// interface.
error read_colour(TIFF* tif, uint16_t photometric, layout& l, bool& own_samples) {
  own_samples = true;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      l.kind = colour_kind::grey;
      l.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
      l.colour_samples = 1;
      return {};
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
      return {};
    }
    case PHOTOMETRIC_RGB:
      l.kind = colour_kind::rgb;
      l.colour_samples = 3;
      return {};
    case PHOTOMETRIC_YCBCR:
      // libjpeg converts to RGB, at full resolution; other compressions are
      // converted by the RGBA interface.
      if (l.compression != COMPRESSION_JPEG || l.separate) {
        own_samples = false;
        return {};
      }
      if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
        return library_failure({}, "the JPEG colour conversion cannot be set");
      }
      l.kind = colour_kind::rgb;
      l.colour_samples = 3;
      return {};
    case PHOTOMETRIC_SEPARATED: {
      uint16_t inks = INKSET_CMYK;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
      if (inks != INKSET_CMYK) {
        own_samples = false;  // the RGBA interface words the refusal
        return {};
      }
      l.kind = colour_kind::cmyk;
      l.colour_samples = 4;
      return {};
    }
    default:
      own_samples = false;
      return {};
  }
}

}  // namespace

error read_layout(TIFF* tif, layout& l, bool& own_samples) {
  if (error e = read_storage(tif, l)) return e;
  uint16_t extra_count = 0;
  const uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  if (extra_count > l.samples) extra_count = l.samples;  // libtiff allows no more
  const uint16_t colour_channels = static_cast<uint16_t>(l.samples - extra_count);
  uint16_t photometric = 0;
  if (error e = read_photometric(tif, l.compression, colour_channels, photometric)) return e;
  if (error e = refuse_floating_point_colour(photometric)) return e;
  if (error e = read_colour(tif, photometric, l, own_samples)) return e;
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

// Whether our own sample reading takes the directory (else the RGBA

}  // namespace iconmill::tiff
