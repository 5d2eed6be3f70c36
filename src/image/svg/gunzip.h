#pragma once
// gzip data inflated with a bound on its size, for SVGZ: a few kilobytes of
// gzip can claim gigabytes, and the size in its trailer need not be true.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace iconmill {

inline bool is_gzip(std::span<const uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0x1F && bytes[1] == 0x8B && bytes[2] == 8;
}

struct gunzip_result {
  enum kind_t { ok, too_large, broken } kind = ok;
  std::string what;  // for broken: what zlib said
};

// Inflates every gzip member of `bytes` into `out`, stopping with too_large
// once more than `most` bytes would come out (`out` then holds the first
// `most`) and with broken where the data is broken or cut short (`out`
// holds what came out before). Bytes after the last member are ignored, as
// gzip does.
gunzip_result gunzip(std::span<const uint8_t> bytes, size_t most, std::vector<uint8_t>& out);

// The inflated size that the last member's trailer gives (modulo 4 GiB, and
// unchecked until inflated), or 0 for data too short to have one.
uint32_t gzip_claimed_size(std::span<const uint8_t> bytes);

}  // namespace iconmill
