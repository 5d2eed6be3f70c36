#include "image/tiff/unmapped.h"

#include <algorithm>
#include <vector>

#include "image/limits.h"
#include "image/tiff/libtiff_io.h"

namespace iconmill::tiff {

namespace {

// What libtiff reads of a value stored outside its entry in one go,
// unmapped: a longer one grows its buffer in steps (1 MiB, 11 MiB,
// 111 MiB, then the rest), and may fail at a step where, mapped, the same
// value is refused as lying past the file's end.
constexpr uint64_t most_value_bytes = uint64_t{100} << 20;

// libtiff's directory limit, past which both ways refuse it alike.
constexpr uint64_t most_entries = 4096;

uint64_t read_uint(const uint8_t* p, size_t size, bool big_endian) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= uint64_t{p[i]} << (8 * (big_endian ? size - 1 - i : i));
  return v;
}

// TIFFDataWidth()'s table: bytes of one value of each type, 0 for a type
// libtiff does not know (whose entries it never reads).
uint64_t type_width(uint64_t type) {
  switch (type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
      return 1;
    case TIFF_SHORT:
    case TIFF_SSHORT:
      return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
      return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
      return 8;
    default:
      return 0;
  }
}

bool within(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

bool directory_reads_alike(const input_source& in) {
  const uint64_t size = in.size();
  uint8_t header[16];
  if (size < 8 || in.read(0, {header, size_t(std::min<uint64_t>(size, sizeof header))})) {
    return false;
  }
  const bool big_endian = header[0] == 'M' && header[1] == 'M';
  if (!big_endian && !(header[0] == 'I' && header[1] == 'I')) return false;
  const uint64_t version = read_uint(header + 2, 2, big_endian);
  const bool bigtiff = version == 43;
  if (!bigtiff && version != 42) return false;
  if (bigtiff && (size < 16 || read_uint(header + 4, 2, big_endian) != 8 ||
                  read_uint(header + 6, 2, big_endian) != 0)) {
    return false;
  }
  const uint64_t directory =
      bigtiff ? read_uint(header + 8, 8, big_endian) : read_uint(header + 4, 4, big_endian);
  const size_t count_bytes = bigtiff ? 8 : 2;
  const size_t entry_bytes = bigtiff ? 20 : 12;
  const size_t inline_bytes = bigtiff ? 8 : 4;
  uint8_t count_field[8];
  if (!within(directory, count_bytes, size) || in.read(directory, {count_field, count_bytes})) {
    return false;
  }
  const uint64_t entries = read_uint(count_field, count_bytes, big_endian);
  if (entries == 0 || entries > most_entries ||
      !within(directory + count_bytes, entries * entry_bytes, size)) {
    return false;
  }
  std::vector<uint8_t> table(size_t(entries * entry_bytes));
  if (in.read(directory + count_bytes, table)) return false;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint8_t* e = table.data() + i * entry_bytes;
    const uint64_t width = type_width(read_uint(e + 2, 2, big_endian));
    const uint64_t count = read_uint(e + 4, bigtiff ? 8 : 4, big_endian);
    if (width == 0 || count == 0) continue;
    if (count > most_value_bytes / width) return false;
    const uint64_t bytes = count * width;
    if (bytes <= inline_bytes) continue;
    const uint64_t at = read_uint(e + (bigtiff ? 12 : 8), inline_bytes, big_endian);
    if (!within(at, bytes, size)) return false;
  }
  return true;
}

bool striles_read_alike(TIFF* tif, const layout& l, bool through_rgba, uint64_t file_size,
                        uint64_t handles, uint64_t& raw_held) {
  if (through_rgba && l.tiled) return false;
  const uint32_t count = l.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  // Strips of each plane, as libtiff counts them; rows_per_strip is at most
  // the height already.
  const uint64_t per_plane =
      l.tiled ? 1 : (uint64_t{l.height} + l.rows_per_strip - 1) / l.rows_per_strip;
  uint16_t fill_order = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill_order);
  uint64_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t bytes = TIFFGetStrileByteCount(tif, i);
    largest = std::max(largest, bytes);
    if (l.compression != COMPRESSION_NONE) continue;
    // Its pixels' bytes, as TIFFReadEncodedStrip() and TIFFReadEncodedTile()
    // reckon them.
    uint64_t pixels = 0;
    if (l.tiled) {
      pixels = static_cast<uint64_t>(TIFFTileSize64(tif));
    } else {
      const uint64_t top = i % per_plane * l.rows_per_strip;
      const uint32_t rows = uint32_t(std::min<uint64_t>(l.rows_per_strip, l.height - top));
      pixels = static_cast<uint64_t>(TIFFVStripSize64(tif, rows));
    }
    if (pixels == 0 || bytes < pixels || bytes / 2 > pixels) return false;
  }
  if (fill_order != FILLORDER_MSB2LSB &&
      largest > static_cast<uint64_t>(max_library_allocation) - 1024) {
    return false;
  }
  raw_held = std::min(largest, file_size);
  return times_held(raw_held, handles) <= file_size;
}

}  // namespace iconmill::tiff
