#pragma once
// What a decoder made of a file, its picture or its failure in words, so that
// two ways of decoding one file can be compared with EXPECT_EQ.

#include <functional>
#include <ostream>
#include <string>

#include "image/error.h"
#include "image/picture.h"

namespace iconmill::test {

struct outcome {
  std::string failure;
  rgba_picture picture;
  bool operator==(const outcome& o) const {
    return failure == o.failure && picture.width == o.picture.width &&
           picture.height == o.picture.height && picture.pixels == o.picture.pixels;
  }
};

inline void PrintTo(const outcome& o, std::ostream* os) {
  *os << (o.failure.empty()
              ? std::to_string(o.picture.width) + "x" + std::to_string(o.picture.height) + " pixels"
              : o.failure);
}

// Runs `decode` into a fresh picture; a decoder that takes any row_sink fits.
inline outcome decoded_by(const std::function<error(picture_sink&)>& decode) {
  outcome o;
  picture_sink sink(o.picture);
  if (error e = decode(sink)) o = {error_text(e), {}};
  return o;
}

}  // namespace iconmill::test
