#pragma once
// What every icon the tool writes holds, checked from its bytes alone: the
// fuzz target (fuzz/convert_fuzzer.cc) holds each icon it makes to this, and
// the end-to-end tests (cli_support.h) check the files the tool leaves.
//
// Every conversion gives windows_icon's entries, whatever the input: an icon
// or ICNS given as input has its entries of those sizes put in their places
// and the missing sizes scaled from its largest, and a conversion with any
// size left empty fails. So an icon is: the header (0, 1, the count), one
// directory entry for each size in order (width and height bytes, 0 standing
// for 256; no colour count; 1 plane; 32 bits), the entries' bytes one after
// another from the end of the directory to the end of the file, each entry
// of png_from px and over a PNG of that size (8-bit RGBA, its IHDR first),
// each smaller one a BITMAPINFOHEADER of that width, twice that height (the
// AND mask's rows), 1 plane, 32 bits, BI_RGB, followed by exactly the bytes
// of the colours and the mask.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "image/byte_reader.h"
#include "image/ico/icon_layout.h"

namespace iconmill::test {

// What is wrong with `ico` as an icon of windows_icon, or "" when nothing is.
inline std::string icon_structure_fault(std::span<const uint8_t> ico) {
  const icon_layout& layout = windows_icon;
  const size_t count = layout.square_sizes.size();
  if (ico.size() < icon_directory_bytes(count)) {
    return std::to_string(ico.size()) + " bytes, fewer than the directory of " +
           std::to_string(count) + " entries";
  }
  const uint8_t* b = ico.data();
  if (read_le16(b) != 0 || read_le16(b + 2) != 1) return "not an icon's header";
  if (read_le16(b + 4) != count) {
    return std::to_string(read_le16(b + 4)) + " entries, not " + std::to_string(count);
  }
  uint64_t next = icon_directory_bytes(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t side = layout.square_sizes[i];
    const std::string entry = "entry " + std::to_string(i) + " (" + std::to_string(side) + " px): ";
    const uint8_t* d = b + icon_directory_bytes(i);
    if (d[0] != side % 256 || d[1] != side % 256) {
      return entry + "the directory gives " + std::to_string(d[0]) + "x" + std::to_string(d[1]);
    }
    if (d[2] != 0 || d[3] != 0) return entry + "a colour count or reserved byte is not 0";
    if (read_le16(d + 4) != 1 || read_le16(d + 6) != 32) {
      return entry + std::to_string(read_le16(d + 4)) + " planes, " +
             std::to_string(read_le16(d + 6)) + " bits, not 1 and 32";
    }
    const uint64_t bytes = read_le32(d + 8), offset = read_le32(d + 12);
    if (offset != next) {
      return entry + "at " + std::to_string(offset) + ", not " + std::to_string(next) +
             ", where the one before it ends";
    }
    if (offset + bytes > ico.size()) {
      return entry + std::to_string(bytes) + " bytes at " + std::to_string(offset) +
             " pass the end of the file, " + std::to_string(ico.size());
    }
    next = offset + bytes;
    const uint8_t* e = b + offset;
    if (side >= layout.png_from) {
      // The signature, then IHDR: length 13, width, height, depth 8, RGBA.
      if (bytes < 8 + 8 + 13 || std::memcmp(e, "\x89PNG\r\n\x1a\n", 8) != 0 ||
          read_be32(e + 8) != 13 || std::memcmp(e + 12, "IHDR", 4) != 0) {
        return entry + "not a PNG";
      }
      if (read_be32(e + 16) != side || read_be32(e + 20) != side || e[24] != 8 || e[25] != 6) {
        return entry + "a PNG of " + std::to_string(read_be32(e + 16)) + "x" +
               std::to_string(read_be32(e + 20)) + ", depth " + std::to_string(e[24]) +
               ", colour type " + std::to_string(e[25]) + ", not 8-bit RGBA at its size";
      }
    } else {
      const uint64_t mask_stride = (side + 31) / 32 * 4;
      const uint64_t want = 40 + uint64_t{side} * side * 4 + mask_stride * side;
      if (bytes < 40 || read_le32(e) != 40) return entry + "no BITMAPINFOHEADER";
      if (read_le32(e + 4) != side || read_le32(e + 8) != 2 * side || read_le16(e + 12) != 1 ||
          read_le16(e + 14) != 32 || read_le32(e + 16) != 0) {
        return entry + "a bitmap of " + std::to_string(read_le32(e + 4)) + "x" +
               std::to_string(read_le32(e + 8)) + ", " + std::to_string(read_le16(e + 14)) +
               " bits, compression " + std::to_string(read_le32(e + 16)) + ", not " +
               std::to_string(side) + "x" + std::to_string(2 * side) + ", 32 bits, BI_RGB";
      }
      if (bytes != want) {
        return entry + std::to_string(bytes) + " bytes, not the " + std::to_string(want) +
               " of its colours and mask";
      }
    }
  }
  if (next != ico.size()) {
    return "the entries end at " + std::to_string(next) + ", the file at " +
           std::to_string(ico.size());
  }
  return {};
}

}  // namespace iconmill::test
