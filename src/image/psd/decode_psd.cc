// Photoshop documents (PSD, and PSB, its form for sides past 30,000 pixels)
// read by our own code: the composite picture of the image data section,
// which Photoshop keeps after the layers for readers that do not composite
// them; the layers themselves are not read.
//
// Read: 1-bit bitmap, 8- and 16-bit greyscale, duotone (its one channel
// taken as greyscale, as Photoshop asks of readers that do not know its
// inks), 8-bit indexed (a palette of 256 colours, one of them transparent
// where image resource 1047 names it), RGB and CMYK, raw or PackBits (RLE).
// CMYK is stored inverted (0 is full ink) and becomes RGB by the plain
// formula R = (1 - C)(1 - K), with no colour profile. Refused by name: 32-bit
// channels, Lab and multichannel documents, ZIP-compressed image data, and a
// document saved without "Maximize Compatibility", whose composite is only a
// placeholder (resource 1057 says it has no real merged data).
//
// Transparency: the channel after the colour mode's own is the composite's
// alpha where the document says so, by a negative layer count (in the layer
// info, or in the Lr16, Lr32 or Layr block that 16- and 32-bit documents
// keep their layers in) or by a merged-transparency block (Mtrn, Mt16,
// Mt32); otherwise extra channels are saved selections and are ignored.
// Photoshop stores such a composite's colours blended with white; they are
// unblended here, c = (s - max + a) / a in exact integer rounding, straight
// to 8 bits from the stored samples. A fully transparent pixel keeps its
// stored colour.
//
// Memory: the file is in memory, and every channel's rows are found in it:
// raw rows by their offsets, RLE rows by summing the row lengths of the
// channels before. So only one row of each channel read is held, and
// before anything is delivered, the image data is checked to be long enough
// for every row that is read.

#include "image/psd/decode_psd.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/byte_reader.h"
#include "image/limits.h"

namespace iconmill {

namespace {

enum colour_mode : uint32_t {
  bitmap = 0,
  grayscale = 1,
  indexed = 2,
  rgb = 3,
  cmyk = 4,
  multichannel = 7,
  duotone = 8,
  lab = 9,
};

// What the sections before the image data say.
struct document {
  const char* name = "PSD";  // "PSB" for version 2
  bool big = false;          // version 2: wider lengths
  uint32_t channels = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t mode = 0;
  uint32_t colour_channels = 0;  // the mode's own channels
  bool alpha = false;            // channel colour_channels is the composite's alpha
  std::span<const uint8_t> palette;
  int32_t transparent_index = -1;
  bool has_composite = true;
};

error psd_damaged(const document& doc, const std::string& what) { return damaged(doc.name, what); }

error psd_unsupported(const document& doc, const std::string& what) {
  return make_error(error_code::unsupported_image, std::string(doc.name) + ": " + what);
}

uint64_t read_be64(const uint8_t* p) { return uint64_t{read_be32(p)} << 32 | read_be32(p + 4); }

// The section at `at`: a length of `length_bytes`, then that many bytes.
// Moves `at` past it; false where the file ends first.
bool take_section(std::span<const uint8_t> bytes, size_t& at, size_t length_bytes,
                  std::span<const uint8_t>& body) {
  if (bytes.size() - at < length_bytes) return false;
  const uint64_t length =
      length_bytes == 8 ? read_be64(bytes.data() + at) : read_be32(bytes.data() + at);
  at += length_bytes;
  if (length > bytes.size() - at) return false;
  body = bytes.subspan(at, size_t(length));
  at += size_t(length);
  return true;
}

const char* mode_name(uint32_t mode) {
  switch (mode) {
    case bitmap:
      return "bitmap";
    case grayscale:
      return "greyscale";
    case indexed:
      return "indexed";
    case rgb:
      return "RGB";
    case cmyk:
      return "CMYK";
    case duotone:
      return "duotone";
    default:
      return "";
  }
}

// Image resources: blocks of a signature, an id, a Pascal name padded to
// even length, a length and data padded to even length. Only what bears on
// the composite is taken; a block that runs past the section ends the walk.
void read_resources(std::span<const uint8_t> res, document& doc) {
  size_t at = 0;
  while (res.size() - at >= 12) {
    const uint32_t id = read_be16(res.data() + at + 4);
    const size_t name = (size_t{res[at + 6]} + 2) & ~size_t{1};
    if (res.size() - at - 6 < name + 4) return;
    const size_t data = at + 6 + name + 4;
    const uint32_t length = read_be32(res.data() + data - 4);
    if (length > res.size() - data) return;
    const uint8_t* d = res.data() + data;
    if (id == 0x0421 && length >= 5) doc.has_composite = d[4] != 0;  // version info
    if (id == 0x0417 && length >= 2) doc.transparent_index = int32_t(read_be16(d));
    at = data + length;
    if (length % 2 != 0) {
      if (at == res.size()) return;
      ++at;
    }
  }
}

bool key_is(const uint8_t* key, const char* name) { return std::memcmp(key, name, 4) == 0; }

// Whether the layer and mask information section says that the composite's
// first extra channel is its transparency. Nothing here is needed to read
// the composite, so what does not parse says no.
bool merged_transparency(std::span<const uint8_t> section, bool big) {
  const size_t n = big ? 8 : 4;
  const auto negative_count = [](const uint8_t* p) { return (p[0] & 0x80) != 0; };
  if (section.size() < n) return false;
  const uint64_t info = big ? read_be64(section.data()) : read_be32(section.data());
  if (info >= 2 && section.size() >= n + 2 && negative_count(section.data() + n)) return true;
  if (info > section.size() - n) return false;
  size_t at = n + size_t(info);
  // The global layer mask, then tagged blocks to the end.
  if (section.size() - at < 4) return false;
  const uint32_t mask = read_be32(section.data() + at);
  at += 4;
  if (mask > section.size() - at) return false;
  at += mask;
  while (section.size() - at >= 12) {
    const uint8_t* block = section.data() + at;
    if (!key_is(block, "8BIM") && !key_is(block, "8B64")) {
      if (block[0] != 0) return false;
      ++at;  // padding after the previous block
      continue;
    }
    const uint8_t* key = block + 4;
    static const char* const long_keys[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                            "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
    const bool long_length =
        big && std::any_of(std::begin(long_keys), std::end(long_keys),
                           [&](const char* name) { return key_is(key, name); });
    const size_t length_bytes = long_length ? 8 : 4;
    if (section.size() - at - 8 < length_bytes) return false;
    const uint64_t length = long_length ? read_be64(block + 8) : read_be32(block + 8);
    const size_t data = at + 8 + length_bytes;
    if (key_is(key, "Mtrn") || key_is(key, "Mt16") || key_is(key, "Mt32")) return true;
    if ((key_is(key, "Lr16") || key_is(key, "Lr32") || key_is(key, "Layr")) && length >= 2 &&
        section.size() - data >= 2 && negative_count(section.data() + data)) {
      return true;
    }
    if (length > section.size() - data) return false;
    at = data + size_t(length);
  }
  return false;
}

// The header and the sections before the image data; `at` is left at the
// image data.
error read_document(std::span<const uint8_t> bytes, document& doc, size_t& at) {
  if (bytes.size() < 26) return psd_damaged(doc, "the file is cut short inside its header");
  const uint8_t* h = bytes.data();
  doc.channels = read_be16(h + 12);
  doc.height = read_be32(h + 14);
  doc.width = read_be32(h + 18);
  doc.depth = read_be16(h + 22);
  doc.mode = read_be16(h + 24);
  if (doc.channels < 1 || doc.channels > 56) {
    return psd_damaged(doc, std::to_string(doc.channels) + " channels (a document has 1 to 56)");
  }
  const uint32_t most = doc.big ? 300000 : 30000;
  if (doc.width > most || doc.height > most) {
    return psd_damaged(doc, std::to_string(doc.width) + "x" + std::to_string(doc.height) +
                                " pixels, more than the " + std::to_string(most) +
                                " a side that a " + doc.name + " holds");
  }
  if (error e = check_dimensions(doc.width, doc.height)) return e;
  if (doc.depth == 32) {
    return psd_unsupported(doc, "32-bit channels are not read (1, 8 and 16 bits are)");
  }
  if (doc.depth != 1 && doc.depth != 8 && doc.depth != 16) {
    return psd_damaged(doc, std::to_string(doc.depth) + " bits a channel (1, 8, 16 or 32)");
  }
  switch (doc.mode) {
    case bitmap:
    case grayscale:
    case indexed:
    case duotone:
      doc.colour_channels = 1;
      break;
    case rgb:
      doc.colour_channels = 3;
      break;
    case cmyk:
      doc.colour_channels = 4;
      break;
    case lab:
      return psd_unsupported(doc, "Lab colour is not read; convert the document to RGB");
    case multichannel:
      return psd_unsupported(doc, "multichannel documents are not read");
    default:
      return psd_damaged(doc, "unknown colour mode " + std::to_string(doc.mode));
  }
  if ((doc.mode == bitmap) != (doc.depth == 1) || (doc.mode == indexed && doc.depth != 8)) {
    return psd_damaged(doc, std::string("a ") + mode_name(doc.mode) + " document of " +
                                std::to_string(doc.depth) + "-bit channels");
  }
  if (doc.channels < doc.colour_channels) {
    return psd_damaged(doc, std::string("a ") + mode_name(doc.mode) + " document of " +
                                std::to_string(doc.channels) + " channels (it needs " +
                                std::to_string(doc.colour_channels) + ")");
  }

  at = 26;
  std::span<const uint8_t> colour_data, resources, layers;
  if (!take_section(bytes, at, 4, colour_data)) {
    return psd_damaged(doc, "the file is cut short inside its colour mode data");
  }
  if (!take_section(bytes, at, 4, resources)) {
    return psd_damaged(doc, "the file is cut short inside its image resources");
  }
  if (!take_section(bytes, at, doc.big ? 8 : 4, layers)) {
    return psd_damaged(doc, "the file is cut short inside its layer and mask information");
  }
  if (doc.mode == indexed) {
    if (colour_data.size() < 768) {
      return psd_damaged(
          doc, "the palette has " + std::to_string(colour_data.size()) + " bytes, not 768");
    }
    doc.palette = colour_data.first(768);
  }
  read_resources(resources, doc);
  if (!doc.has_composite) {
    return psd_unsupported(
        doc,
        "saved without \"Maximize Compatibility\", so it holds no composite image; save it "
        "again with that on, or export it as PNG");
  }
  doc.alpha = doc.mode != indexed && doc.mode != bitmap && doc.channels > doc.colour_channels &&
              merged_transparency(layers, doc.big);
  return {};
}

// Unpacks one PackBits row into `row`; false where the data runs past the
// row's end or ends before the row is full. Bytes after a full row are left.
bool unpack_row(std::span<const uint8_t> data, std::span<uint8_t> row) {
  size_t i = 0, o = 0;
  while (o < row.size()) {
    if (i == data.size()) return false;
    const uint32_t n = data[i++];
    if (n < 128) {
      const size_t count = n + 1;
      if (data.size() - i < count || row.size() - o < count) return false;
      std::memcpy(row.data() + o, data.data() + i, count);
      i += count;
      o += count;
    } else if (n > 128) {
      const size_t count = 257 - n;
      if (i == data.size() || row.size() - o < count) return false;
      std::memset(row.data() + o, data[i++], count);
      o += count;
    }
    // 128 is no operation.
  }
  return true;
}

// Sample x of a row of `depth`-bit samples.
inline uint32_t sample(const uint8_t* row, uint32_t x, uint32_t depth) {
  if (depth == 8) return row[x];
  if (depth == 16) return read_be16(row + size_t{x} * 2);
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// One pixel row of the composite from its channels' rows.
void compose_row(const document& doc, const uint8_t* const* planes, uint8_t* rgba) {
  const uint32_t top = doc.depth == 16 ? 65535 : doc.depth == 8 ? 255 : 1;
  const uint32_t depth = doc.depth;
  for (uint32_t x = 0; x < doc.width; ++x, rgba += 4) {
    const uint32_t a = doc.alpha ? sample(planes[doc.colour_channels], x, depth) : top;
    // Each colour is the fraction n / d: its stored sample of `top`, or
    // where the pixel is partly transparent, unblended from white.
    const bool blended = a > 0 && a < top;
    const uint64_t d = blended ? a : top;
    const auto n = [&](uint32_t c) -> uint64_t {
      const uint32_t s = sample(planes[c], x, depth);
      if (!blended) return s;
      return s + a > top ? s + a - top : 0;
    };
    const auto eight = [&](uint64_t v) { return uint8_t((510 * v + d) / (2 * d)); };
    switch (doc.mode) {
      case bitmap:  // 1 is black
        rgba[0] = rgba[1] = rgba[2] = sample(planes[0], x, 1) ? 0 : 255;
        break;
      case grayscale:
      case duotone:
        rgba[0] = rgba[1] = rgba[2] = eight(n(0));
        break;
      case indexed: {
        const uint32_t i = planes[0][x];
        rgba[0] = doc.palette[i];
        rgba[1] = doc.palette[256 + i];
        rgba[2] = doc.palette[512 + i];
        rgba[3] = int32_t(i) == doc.transparent_index ? 0 : 255;
        continue;
      }
      case rgb:
        rgba[0] = eight(n(0));
        rgba[1] = eight(n(1));
        rgba[2] = eight(n(2));
        break;
      case cmyk: {
        // Stored inverted, so each is already 1 - ink: R = (1 - C)(1 - K).
        const uint64_t k = n(3);
        const uint64_t dd = d * d;
        for (uint32_t c = 0; c < 3; ++c) rgba[c] = uint8_t((510 * n(c) * k + dd) / (2 * dd));
        break;
      }
      default:
        break;
    }
    rgba[3] = uint8_t((510 * uint64_t{a} + top) / (2 * top));
  }
}

}  // namespace

bool is_psd(std::span<const uint8_t> start) {
  return start.size() >= 6 && std::memcmp(start.data(), "8BPS", 4) == 0 && start[4] == 0 &&
         (start[5] == 1 || start[5] == 2);
}

error decode_psd(std::span<const uint8_t> bytes, row_sink& out) {
  if (!is_psd(bytes)) return make_error(error_code::unknown_format);
  document doc;
  doc.big = bytes[5] == 2;
  doc.name = doc.big ? "PSB" : "PSD";
  size_t at = 0;
  if (error e = read_document(bytes, doc, at)) return e;

  if (bytes.size() - at < 2) return psd_damaged(doc, "the file is cut short before its image data");
  const uint32_t compression = read_be16(bytes.data() + at);
  at += 2;
  if (compression == 2 || compression == 3) {
    return psd_unsupported(doc, "the composite image is ZIP-compressed, which is not read");
  }
  if (compression > 3) {
    return psd_damaged(doc, "unknown compression " + std::to_string(compression));
  }
  const std::span<const uint8_t> data = bytes.subspan(at);
  const uint32_t width = doc.width;
  const uint32_t height = doc.height;
  const size_t row_bytes = (size_t{width} * doc.depth + 7) / 8;
  const uint32_t used = doc.colour_channels + (doc.alpha ? 1 : 0);
  const bool rle = compression == 1;
  // Held: a row of each channel read (RLE) and one RGBA row.
  if (error e =
          check_held(width, height, (rle ? uint64_t{used} * row_bytes : 0) + uint64_t{width} * 4)) {
    return e;
  }

  // Where each channel's rows start, and for RLE each row's length.
  std::vector<size_t> start(used);
  const size_t count_bytes = doc.big ? 4 : 2;
  const auto row_length = [&](uint32_t channel, uint32_t y) -> size_t {
    const uint8_t* p = data.data() + (size_t{channel} * height + y) * count_bytes;
    return doc.big ? read_be32(p) : read_be16(p);
  };
  const auto row_fails = [&](uint32_t channel, uint32_t y) {
    return psd_damaged(doc, "the RLE data of row " + std::to_string(y + 1) + " of channel " +
                                std::to_string(channel + 1) + " does not make a row of " +
                                std::to_string(width) + " pixels");
  };
  if (!rle) {
    if (uint64_t{used} * height * row_bytes > data.size()) {
      return psd_damaged(doc, "the file is cut short inside its image data");
    }
    for (uint32_t c = 0; c < used; ++c) start[c] = size_t{c} * height * row_bytes;
  } else {
    if (uint64_t{doc.channels} * height * count_bytes > data.size()) {
      return psd_damaged(doc, "the file is cut short inside its RLE row lengths");
    }
    // A PackBits row of n bytes takes at least 2 bytes for each 128.
    const size_t least = (row_bytes + 127) / 128 * 2;
    size_t offset = size_t{doc.channels} * height * count_bytes;
    for (uint32_t c = 0; c < used; ++c) {
      start[c] = offset;
      for (uint32_t y = 0; y < height; ++y) {
        const size_t length = row_length(c, y);
        if (length < least) return row_fails(c, y);
        if (length > data.size() - offset) {
          return psd_damaged(doc, "the file is cut short inside its image data");
        }
        offset += length;
      }
    }
  }

  std::vector<uint8_t> unpacked(rle ? used * row_bytes : 0);
  std::vector<uint8_t> rgba(size_t{width} * 4);
  const uint8_t* planes[5] = {};
  if (error e = out.begin(width, height)) return e;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t c = 0; c < used; ++c) {
      if (!rle) {
        planes[c] = data.data() + start[c] + size_t{y} * row_bytes;
        continue;
      }
      const size_t length = row_length(c, y);
      uint8_t* row = unpacked.data() + c * row_bytes;
      if (!unpack_row(data.subspan(start[c], length), {row, row_bytes})) return row_fails(c, y);
      start[c] += length;
      planes[c] = row;
    }
    compose_row(doc, planes, rgba.data());
    out.row(rgba.data());
  }
  return {};
}

}  // namespace iconmill
