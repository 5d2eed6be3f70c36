#pragma once
// A stream of NAL units, each after a 4-byte big-endian length (as HEIF
// stores HEVC), that arrives in pieces cut anywhere: each whole unit is
// handed on as soon as its last byte is there, from the piece itself where
// it lies whole in one, so that a stream pushed whole is never copied; only
// a unit that a piece ends inside is held until the rest comes.

#include <cstdint>
#include <span>
#include <vector>

#include "image/byte_reader.h"

namespace iconmill {

class nal_units {
 public:
  // Hands each whole unit of what has come so far to `take(unit)`, in
  // order; a `take` that returns false stops the stream there: nothing
  // after that unit is handed on, now or by later pushes.
  template <class Take>
  void push(std::span<const uint8_t> piece, Take&& take) {
    if (stopped_) return;
    if (held_.empty()) {
      const size_t used = hand_on(piece, take);
      if (!stopped_) held_.assign(piece.begin() + ptrdiff_t(used), piece.end());
      return;
    }
    held_.insert(held_.end(), piece.begin(), piece.end());
    const size_t used = hand_on(held_, take);
    held_.erase(held_.begin(), held_.begin() + ptrdiff_t(used));
  }
  // After the last push: whether the stream ends inside a unit or its length
  // (and was not stopped before).
  bool cut_short() const { return !stopped_ && !held_.empty(); }
  bool stopped() const { return stopped_; }

 private:
  template <class Take>
  size_t hand_on(std::span<const uint8_t> bytes, Take& take) {
    size_t at = 0;
    while (bytes.size() - at >= 4) {
      const uint32_t size = read_be32(bytes.data() + at);
      if (size > bytes.size() - at - 4) break;
      if (!take(bytes.subspan(at + 4, size))) {
        stopped_ = true;
        break;
      }
      at += 4 + size;
    }
    return at;
  }

  std::vector<uint8_t> held_;
  bool stopped_ = false;
};

}  // namespace iconmill
