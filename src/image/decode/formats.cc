#include "image/decode/formats.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/byte_reader.h"
#include "image/dib/decode_bmp.h"
#include "image/dib/decode_ico.h"
#include "image/gif/decode_gif.h"
#include "image/icns/decode_icns.h"
#include "image/jp2/decode_jp2.h"
#include "image/jpeg/decode_jpeg.h"
#include "image/jxl/decode_jxl.h"
#include "image/pdf/decode_pdf.h"
#include "image/png/decode_png.h"
#include "image/png/signature.h"
#include "image/pnm/decode_pnm.h"
#include "image/psd/decode_psd.h"
#include "image/qoi/decode_qoi.h"
#include "image/svg/decode_svg.h"
#include "image/tga/decode_tga.h"
#include "image/tiff/decode_tiff.h"
#include "image/webp/decode_webp.h"
#if defined(_WIN32)
#include "image/yuv/decode_avif-vips.h"
#else
#include "image/yuv/decode_avif.h"
#include "image/yuv/decode_heif.h"
#endif

namespace iconmill {

namespace {

bool starts_with(std::span<const uint8_t> bytes, const char* magic, size_t n, size_t offset = 0) {
  return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, magic, n) == 0;
}

bool is_png(std::span<const uint8_t> b) { return png::has_signature(b); }
bool is_jpeg(std::span<const uint8_t> b) { return starts_with(b, "\xff\xd8\xff", 3); }
bool is_gif(std::span<const uint8_t> b) {
  return starts_with(b, "GIF87a", 6) || starts_with(b, "GIF89a", 6);
}
bool is_webp(std::span<const uint8_t> b) {
  return starts_with(b, "RIFF", 4) && starts_with(b, "WEBP", 4, 8);
}

// PDF's header, which Illustrator's own files (since Illustrator 9) begin
// with too.
bool is_pdf(std::span<const uint8_t> b) { return starts_with(b, "%PDF-", 5); }

// ICONDIR: reserved 0, type 1 (icon) or 2 (cursor), then the entry count.
// An uncompressed true-colour TGA with no image ID and no colour map begins
// 00 00 02 00 00 00 too, so a cursor of no entries is not taken for one: it
// is left to the TGA row, asked later, which takes it if the rest of its
// header holds together. An icon of no entries is still an icon (a TGA of
// type 1 needs a colour map), refused as such.
bool is_ico(std::span<const uint8_t> b) {
  if (b.size() < 6 || read_le16(b.data()) != 0) return false;
  const uint32_t type = read_le16(b.data() + 2);
  const uint32_t count = read_le16(b.data() + 4);
  return type == 1 || (type == 2 && count != 0);
}

// "BM", then a DIB header whose size is one that Windows or OS/2 wrote.
bool is_bmp(std::span<const uint8_t> b) {
  if (!starts_with(b, "BM", 2) || b.size() < 18) return false;
  const uint32_t header = read_le32(b.data() + 14);
  return header == 12 || header == 40 || header == 52 || header == 56 || header == 108 ||
         header == 124 || (header >= 16 && header <= 64 && header % 4 == 0);
}

// "icns", then the length of the whole file.
bool is_icns(std::span<const uint8_t> b) { return starts_with(b, "icns", 4); }

bool is_tiff(std::span<const uint8_t> b) {
  // Classic TIFF (42) and BigTIFF (43), either byte order.
  return starts_with(b, "II*\0", 4) || starts_with(b, "MM\0*", 4) || starts_with(b, "II+\0", 4) ||
         starts_with(b, "MM\0+", 4);
}

// An ISO base media file whose ftyp box names one of `brands`, as its major
// brand or among its compatible ones.
bool names_brand(std::span<const uint8_t> b, const char* const* brands) {
  if (!starts_with(b, "ftyp", 4, 4)) return false;
  const size_t box = read_be32(b.data());
  if (box < 16 || box % 4 != 0) return false;
  const size_t end = box < b.size() ? box : b.size() / 4 * 4;
  for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {  // minor version skipped
    for (const char* const* brand = brands; *brand; ++brand) {
      if (std::memcmp(b.data() + at, *brand, 4) == 0) return true;
    }
  }
  return false;
}

constexpr const char* avif_brands[] = {"avif", "avis", nullptr};
bool is_avif(std::span<const uint8_t> b) { return names_brand(b, avif_brands); }
// AVIF files also name the generic image brand "mif1": AVIF's own brands
// come first.
bool is_heif(std::span<const uint8_t> b) {
  static const char* const heif[] = {"heic", "heix", "hevc", "hevx", "heim",
                                     "heis", "mif1", "msf1", nullptr};
  return !is_avif(b) && names_brand(b, heif);
}

// A JPEG XL codestream, or its container's signature box.
bool is_jxl(std::span<const uint8_t> b) {
  return starts_with(b, "\xff\x0a", 2) || starts_with(b, "\0\0\0\x0cJXL \r\n\x87\n", 12);
}

// A JP2 file's signature box, or a bare codestream's SOC and SIZ markers.
bool is_jp2(std::span<const uint8_t> b) {
  return starts_with(b, "\0\0\0\x0cjP  \r\n\x87\n", 12) || starts_with(b, "\xff\x4f\xff\x51", 4);
}

bool is_qoi(std::span<const uint8_t> b) { return starts_with(b, "qoif", 4); }

// "P1" to "P7" and the whitespace after it.
bool is_pnm(std::span<const uint8_t> b) {
  if (b.size() < 3 || b[0] != 'P' || b[1] < '1' || b[1] > '7') return false;
  const uint8_t c = b[2];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Formats refused by name. "%!PS" and its kin are not XML, so no SVG is
// taken for PostScript; XCF, PCX and the raw files' signatures are not
// text, and no other row's.
bool is_xcf(std::span<const uint8_t> b) { return starts_with(b, "gimp xcf ", 9); }

// Illustrator's own files before version 9 (and later ones saved without
// PDF compatibility): PostScript whose comments name their creator.
bool is_illustrator(std::span<const uint8_t> b) {
  if (!starts_with(b, "%!PS-Adobe", 10)) return false;
  static constexpr char creator[] = "%%Creator: Adobe Illustrator";
  return std::search(b.begin(), b.end(), creator, creator + sizeof creator - 1) != b.end();
}

// The DOS EPS binary header, or PostScript whose first line says EPSF.
bool is_eps(std::span<const uint8_t> b) {
  if (starts_with(b, "\xc5\xd0\xd3\xc6", 4)) return true;
  if (!starts_with(b, "%!PS-Adobe-", 11) || is_illustrator(b)) return false;
  const auto line_end =
      std::find_if(b.begin(), b.end(), [](uint8_t c) { return c == '\n' || c == '\r'; });
  static constexpr char epsf[] = " EPSF-";
  return std::search(b.begin(), line_end, epsf, epsf + sizeof epsf - 1) != line_end;
}

bool is_postscript(std::span<const uint8_t> b) {
  return (starts_with(b, "%!PS", 4) || starts_with(b, "\x04%!PS", 5)) && !is_eps(b) &&
         !is_illustrator(b);
}

// ZSoft's header: 0x0a, a version that Paintbrush wrote, RLE encoding, and
// 1, 2, 4 or 8 bits a plane.
bool is_pcx(std::span<const uint8_t> b) {
  if (b.size() < 4 || b[0] != 0x0a || b[2] != 1) return false;
  const uint8_t version = b[1], bits = b[3];
  return (version == 0 || (version >= 2 && version <= 5)) &&
         (bits == 1 || bits == 2 || bits == 4 || bits == 8);
}

// Camera raw files with signatures of their own; those that are TIFFs (CR2,
// NEF, ARW, DNG, ...) are the TIFF row's.
bool is_cr3(std::span<const uint8_t> b) {
  return starts_with(b, "ftyp", 4, 4) && starts_with(b, "crx ", 4, 8);  // the major brand
}
bool is_crw(std::span<const uint8_t> b) {
  return (starts_with(b, "II", 2) || starts_with(b, "MM", 2)) && starts_with(b, "HEAPCCDR", 8, 6);
}
bool is_raf(std::span<const uint8_t> b) { return starts_with(b, "FUJIFILMCCD-RAW", 15); }
bool is_orf(std::span<const uint8_t> b) {
  return starts_with(b, "IIRO", 4) || starts_with(b, "IIRS", 4) || starts_with(b, "MMOR", 4);
}
bool is_rw2(std::span<const uint8_t> b) { return starts_with(b, "IIU\0", 4); }

// The decoders take the sink they need; each is an icon_sink.
template <error (*decode)(std::span<const uint8_t>, row_sink&)>
error rows(std::span<const uint8_t> bytes, icon_sink& out) {
  return decode(bytes, out);
}
template <error (*decode)(input_file&, std::span<const uint8_t>, row_sink&)>
error rows_of_file(input_file& file, std::span<const uint8_t> start, icon_sink& out) {
  return decode(file, start, out);
}

// Where the Windows build decodes a format with the system's codecs, its
// row names no decoder there.
#if defined(_WIN32)
#define LINUX_ONLY(decoder) nullptr
#define WINDOWS_ONLY(decoder) decoder
#else
#define LINUX_ONLY(decoder) decoder
#define WINDOWS_ONLY(decoder) nullptr
#endif

const format_row table[] = {
    {.id = image_format::png,
     .name = "PNG",
     .recognise = is_png,
     .reader = "our own decoder",
     .builds = every_build,
     .decode = rows<decode_png>,
     .decode_file = rows_of_file<decode_png_file>},
    {.id = image_format::jpeg,
     .name = "JPEG",
     .recognise = is_jpeg,
     .reader = "libjpeg-turbo",
     .builds = every_build,
     .decode = rows<decode_jpeg>,
     .decode_file = rows_of_file<decode_jpeg_file>},
    {.id = image_format::gif,
     .name = "GIF",
     .recognise = is_gif,
     .reader = "giflib",
     .builds = every_build,
     .decode = rows<decode_gif>},
    {.id = image_format::webp,
     .name = "WebP",
     .recognise = is_webp,
     .reader = "libwebp",
     .builds = every_build,
     .decode = rows<decode_webp>},
    {.id = image_format::svg,
     .name = "SVG",
     .also = "SVGZ",
     .recognise = may_be_svg,
     .told = told_by::text,
     .reader = "librsvg",
     .on_demand = &svg_library,
     .builds = every_build,
     .decode = decode_svg_file},
    {.id = image_format::pdf,
     .name = "PDF",
     .also = "AI",
     .recognise = is_pdf,
     .reader = "poppler",
     .on_demand = LINUX_ONLY(&pdf_library),
     .builds = linux_build,
     // The Windows build's decoder refuses it, by name (decode_pdf-none.cc).
     .decode = decode_pdf},
    {.id = image_format::ico,
     .name = "ICO",
     .also = "CUR",
     .recognise = is_ico,
     .reader = "our own reader",
     .builds = every_build,
     .decode = decode_ico},
    {.id = image_format::icns,
     .name = "ICNS",
     .recognise = is_icns,
     .reader = "our own reader",
     .builds = every_build,
     .decode = decode_icns},
    {.id = image_format::bmp,
     .name = "BMP",
     .recognise = is_bmp,
     .reader = "our own decoder",
     .builds = every_build,
     .decode = rows<decode_bmp>,
     .decode_file = rows_of_file<decode_bmp_file>},
    {.id = image_format::tiff,
     .name = "TIFF",
     .recognise = is_tiff,
     .reader = "libtiff",
     .builds = every_build,
     .decode = rows<decode_tiff>,
     .decode_file = rows_of_file<decode_tiff_file>},
    {.id = image_format::psd,
     .name = "PSD",
     .also = "PSB",
     .recognise = is_psd,
     .reader = "our own decoder",
     .builds = every_build,
     .decode = rows<decode_psd>},
    {.id = image_format::avif,
     .name = "AVIF",
     .recognise = is_avif,
     .reader = "libavif",
     .on_demand = LINUX_ONLY(&avif_library),
     .builds = linux_build,
     .system_codec = "the AV1 Video Extension",
     .without_codec = "libheif inside libvips",
     .decode = LINUX_ONLY(decode_avif),
     .file_room = LINUX_ONLY(avif_file_room),
     .decode_without_codec = WINDOWS_ONLY(decode_avif_without_codec)},
    {.id = image_format::heif,
     .name = "HEIF",
     .also = "HEIC",
     .recognise = is_heif,
     .reader = "libheif",
     .on_demand = LINUX_ONLY(&heif_library),
     .builds = linux_build,
     .system_codec = "the HEIF Image Extensions",
     .decode = LINUX_ONLY(decode_heif),
     .file_room = LINUX_ONLY(heif_file_room)},
    {.id = image_format::jxl,
     .name = "JPEG XL",
     .recognise = is_jxl,
     .reader = "libjxl",
     .on_demand = LINUX_ONLY(&jxl_library),
     .builds = linux_build,
     .system_codec = "the JPEG XL Image Extension",
     .decode = LINUX_ONLY(decode_jxl)},
    // Windows has no codec for it: its decoder there refuses it.
    {.id = image_format::jp2,
     .name = "JPEG 2000",
     .recognise = is_jp2,
     .reader = "openjpeg",
     .on_demand = LINUX_ONLY(&jp2_library),
     .builds = linux_build,
     .decode = decode_jp2_image},
    {.id = image_format::qoi,
     .name = "QOI",
     .recognise = is_qoi,
     .reader = "our own decoder",
     .builds = every_build,
     .decode = rows<decode_qoi>},
    {.id = image_format::pnm,
     .name = "PNM",
     .also = "PAM",
     .recognise = is_pnm,
     .reader = "our own decoder",
     .builds = every_build,
     .decode = rows<decode_pnm>},
    {.id = image_format::tga,
     .name = "TGA",
     .recognise = tga_header_holds,
     .told = told_by::header,
     .reader = "our own decoder",
     .builds = every_build,
     .decode = rows<decode_tga>},

    // Refused by name.
    {.id = image_format::xcf,
     .name = "XCF",
     .recognise = is_xcf,
     .refusal = "a GIMP image (XCF): not read; export it as PNG"},
    {.id = image_format::illustrator,
     .name = "PostScript AI",
     .recognise = is_illustrator,
     .refusal = "an Adobe Illustrator file of the old, PostScript AI kind: not read; save it with "
                "\"Create PDF Compatible File\" ticked, or export it as SVG or PNG"},
    {.id = image_format::eps,
     .name = "EPS",
     .recognise = is_eps,
     .refusal = "an Encapsulated PostScript file (EPS): not read, as it needs a PostScript "
                "interpreter; export it as SVG or PNG"},
    {.id = image_format::postscript,
     .name = "PostScript",
     .recognise = is_postscript,
     .refusal = "a PostScript document: not read, as it needs a PostScript interpreter; "
                "convert it to PNG"},
    {.id = image_format::pcx,
     .name = "PCX",
     .recognise = is_pcx,
     .refusal = "a PC Paintbrush image (PCX): not read; convert it to PNG"},
    {.id = image_format::cr3,
     .name = "CR3",
     .recognise = is_cr3,
     .refusal = "a camera raw photo (Canon CR3): not read; export it as JPEG or PNG from a "
                "raw editor"},
    {.id = image_format::crw,
     .name = "CRW",
     .recognise = is_crw,
     .refusal = "a camera raw photo (Canon CRW): not read; export it as JPEG or PNG from a "
                "raw editor"},
    {.id = image_format::raf,
     .name = "RAF",
     .recognise = is_raf,
     .refusal = "a camera raw photo (Fujifilm RAF): not read; export it as JPEG or PNG from a "
                "raw editor"},
    {.id = image_format::orf,
     .name = "ORF",
     .recognise = is_orf,
     .refusal = "a camera raw photo (Olympus ORF): not read; export it as JPEG or PNG from a "
                "raw editor"},
    {.id = image_format::rw2,
     .name = "RW2",
     .recognise = is_rw2,
     .refusal = "a camera raw photo (Panasonic RW2): not read; export it as JPEG or PNG from a "
                "raw editor"},
};

}  // namespace

std::span<const format_row> formats() { return table; }

const format_row* find_format(std::span<const uint8_t> start) {
  start = start.first(std::min(start.size(), format_sniff_bytes));
  for (const told_by told : {told_by::signature, told_by::header, told_by::text}) {
    for (const format_row& row : table) {
      if (row.told == told && row.recognise(start)) return &row;
    }
  }
  return nullptr;
}

image_format identify_format(std::span<const uint8_t> start) {
  const format_row* row = find_format(start);
  return row ? row->id : image_format::unknown;
}

std::string formats_read_text() {
  std::vector<const char*> names;
  for (const format_row& row : table) {
    if (!(row.builds & this_build)) continue;
    names.push_back(row.name);
    if (row.also) names.push_back(row.also);
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  text += " are read";
  if (this_build == windows_build) text += ", and what Windows' own codecs (WIC) read";
  return text;
}

error system_codec_missing(const format_row& row) {
  return make_error(error_code::unsupported_image,
                    std::string(row.name) + " is read with Windows' own codec, " +
                        row.system_codec + ": install it from the Microsoft Store");
}

}  // namespace iconmill
