#pragma once
// The eight bytes every PNG file begins with, for the reader, the writer and
// the icon reader, which tells a PNG entry by them alone.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace iconmill::png {

inline constexpr std::array<uint8_t, 8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Whether `bytes` begins with the whole signature.
inline bool has_signature(std::span<const uint8_t> bytes) {
  return bytes.size() >= signature.size() &&
         std::equal(signature.begin(), signature.end(), bytes.begin());
}

}  // namespace iconmill::png
