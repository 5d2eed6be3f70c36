#include "image/decode/image_format.h"

#include <cstring>

namespace iconmill {

namespace {

bool starts_with(std::span<const uint8_t> bytes, const char* magic, size_t n, size_t offset = 0) {
  return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, magic, n) == 0;
}

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// ICONDIR: reserved 0, type 1 (icon) or 2 (cursor), then the entry count.
// An uncompressed true-colour TGA with no image ID and no colour map begins
// 00 00 02 00 00 00 too, so a cursor of no entries is not taken for one: it
// could be either, and is neither that the tool reads. An icon of no entries
// is still an icon (a TGA of type 1 needs a colour map), refused as such.
bool is_ico(std::span<const uint8_t> b) {
  if (b.size() < 6 || le16(b.data()) != 0) return false;
  const uint32_t type = le16(b.data() + 2);
  const uint32_t count = le16(b.data() + 4);
  return type == 1 || (type == 2 && count != 0);
}

// "BM", then a DIB header whose size is one that Windows or OS/2 wrote.
bool is_bmp(std::span<const uint8_t> b) {
  if (!starts_with(b, "BM", 2) || b.size() < 18) return false;
  const uint32_t header = le32(b.data() + 14);
  return header == 12 || header == 40 || header == 52 || header == 56 || header == 108 ||
         header == 124 || (header >= 16 && header <= 64 && header % 4 == 0);
}

bool is_tiff(std::span<const uint8_t> b) {
  // Classic TIFF (42) and BigTIFF (43), either byte order.
  return starts_with(b, "II*\0", 4) || starts_with(b, "MM\0*", 4) || starts_with(b, "II+\0", 4) ||
         starts_with(b, "MM\0+", 4);
}

// An ISO base media file whose ftyp box names an AVIF or a HEIF brand, as
// its major brand or among its compatible ones. AVIF files also name the
// generic image brand "mif1", so AVIF's own brands are looked for first.
image_format iso_bmff_format(std::span<const uint8_t> b) {
  if (!starts_with(b, "ftyp", 4, 4)) return image_format::unknown;
  const size_t box = be32(b.data());
  if (box < 16 || box % 4 != 0) return image_format::unknown;
  const size_t end = box < b.size() ? box : b.size() / 4 * 4;
  const auto names = [&](const char* const* brands) {
    for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {  // minor version skipped
      for (const char* const* brand = brands; *brand; ++brand) {
        if (std::memcmp(b.data() + at, *brand, 4) == 0) return true;
      }
    }
    return false;
  };
  static const char* const avif[] = {"avif", "avis", nullptr};
  static const char* const heif[] = {"heic", "heix", "hevc", "hevx", "heim",
                                     "heis", "mif1", "msf1", nullptr};
  if (names(avif)) return image_format::avif;
  if (names(heif)) return image_format::heif;
  return image_format::unknown;
}

}  // namespace

image_format identify_format(std::span<const uint8_t> b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n", 8)) return image_format::png;
  if (starts_with(b, "\xff\xd8\xff", 3)) return image_format::jpeg;
  if (starts_with(b, "GIF87a", 6) || starts_with(b, "GIF89a", 6)) return image_format::gif;
  if (starts_with(b, "RIFF", 4) && starts_with(b, "WEBP", 4, 8)) return image_format::webp;
  if (is_tiff(b)) return image_format::tiff;
  if (is_bmp(b)) return image_format::bmp;
  if (is_ico(b)) return image_format::ico;
  return iso_bmff_format(b);
}

}  // namespace iconmill
