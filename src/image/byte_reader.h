#pragma once
// Reads little- and big-endian integers from bytes in memory, whatever the
// processor's own order and alignment. The caller has checked that the bytes
// are there.

#include <cstdint>

namespace iconmill {

inline uint32_t read_le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

inline uint32_t read_le32(const uint8_t* p) { return read_le16(p) | read_le16(p + 2) << 16; }

inline uint32_t read_be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | uint32_t{p[1]}; }

inline uint32_t read_be32(const uint8_t* p) { return read_be16(p) << 16 | read_be16(p + 2); }

}  // namespace iconmill
