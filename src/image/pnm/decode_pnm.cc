// Netpbm decoder of our own.
//
// PBM, PGM, PPM: the magic, then width, height and (but for PBM) maxval as
// decimal numbers, separated by whitespace and by comments ('#' to the end
// of the line), then one whitespace byte and the raster. A raw raster holds
// a byte a sample where maxval is below 256 and two (big-endian) otherwise,
// or for P4 a bit a pixel, 1 black, each row padded to a byte; a plain one
// holds decimal numbers, comments allowed between them, and for P1 digits
// that need no space between them.
//
// PAM: "P7", then lines of a keyword and its value (WIDTH, HEIGHT, DEPTH,
// MAXVAL, TUPLTYPE, which may be given on several lines and is their
// words joined by spaces) up to ENDHDR; then the raw samples. The tuple
// types read are BLACKANDWHITE (where 1 is white, unlike PBM), GRAYSCALE,
// RGB and each of them with _ALPHA; a file without one is taken by its
// depth (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA); another tuple type, or
// a depth that is not its own, is refused.
//
// maxval is 1 to 65535; a sample v becomes round(v * 255 / maxval) in
// integers, and a sample past maxval is damage. Only the first picture of
// a file is read. Nothing is allocated but one row of samples and one of
// RGBA; a file too short for the raster its header claims is refused
// first.

#include "image/pnm/decode_pnm.h"

#include <string>
#include <string_view>
#include <vector>

#include "image/limits.h"

namespace iconmill {

namespace {

bool is_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// How the samples of one pixel become RGBA.
enum class tuple { black_white_pbm, black_white, grey, grey_alpha, rgb, rgb_alpha };

unsigned depth_of(tuple t) {
  switch (t) {
    case tuple::black_white_pbm:
    case tuple::black_white:
    case tuple::grey:
      return 1;
    case tuple::grey_alpha:
      return 2;
    case tuple::rgb:
      return 3;
    case tuple::rgb_alpha:
      return 4;
  }
  return 1;
}

class reader {
 public:
  reader(std::span<const uint8_t> bytes, const char* kind) : bytes_(bytes), kind_(kind) {}

  error fail(const std::string& what) const { return damaged(kind_, what); }
  const char* kind() const { return kind_; }
  size_t at() const { return at_; }
  void skip(size_t n) { at_ += n; }
  size_t left() const { return bytes_.size() - at_; }
  const uint8_t* here() const { return bytes_.data() + at_; }

  // Skips whitespace and comments.
  void skip_space() {
    while (at_ < bytes_.size()) {
      if (bytes_[at_] == '#') {
        while (at_ < bytes_.size() && bytes_[at_] != '\n' && bytes_[at_] != '\r') ++at_;
      } else if (is_space(bytes_[at_])) {
        ++at_;
      } else {
        return;
      }
    }
  }

  // A decimal number after whitespace and comments; `what` names it in the
  // failure. At most `digits` digits when non-zero (a P1 sample is one).
  error number(const char* what, uint32_t& value, size_t digits = 0) {
    skip_space();
    if (at_ == bytes_.size()) return fail(std::string("the file is cut short before the ") + what);
    if (!is_digit(bytes_[at_])) return fail(std::string("the ") + what + " is not a number");
    uint64_t v = 0;
    size_t n = 0;
    while (at_ < bytes_.size() && is_digit(bytes_[at_]) && (digits == 0 || n < digits)) {
      v = v * 10 + (bytes_[at_++] - '0');
      ++n;
      if (v > 0xffffffffu) return fail(std::string("the ") + what + " is too large");
    }
    value = uint32_t(v);
    return {};
  }

 private:
  std::span<const uint8_t> bytes_;
  const char* kind_;
  size_t at_ = 0;
};

// The PAM header after "P7", up to and including ENDHDR's line.
error read_pam_header(reader& in, uint32_t& width, uint32_t& height, uint32_t& maxval, tuple& t) {
  uint32_t depth = 0;
  bool have[4] = {};
  std::string type;
  for (;;) {
    while (in.left() > 0 && is_space(*in.here())) in.skip(1);
    if (in.left() == 0) return in.fail("the header ends without ENDHDR");
    size_t n = 0;
    while (n < in.left() && !is_space(in.here()[n])) ++n;
    const std::string_view word(reinterpret_cast<const char*>(in.here()), n);
    if (word[0] == '#') {
      while (in.left() > 0 && *in.here() != '\n') in.skip(1);
      continue;
    }
    in.skip(n);
    if (word == "ENDHDR") {
      while (in.left() > 0 && *in.here() != '\n') in.skip(1);
      if (in.left() == 0) return in.fail("the file is cut short after ENDHDR");
      in.skip(1);
      break;
    }
    const char* const keys[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    uint32_t* const values[] = {&width, &height, &depth, &maxval};
    bool known = false;
    for (int k = 0; k < 4; ++k) {
      if (word != keys[k]) continue;
      known = true;
      std::string what = keys[k];
      for (char& c : what) c = char(c - 'A' + 'a');
      while (in.left() > 0 && (*in.here() == ' ' || *in.here() == '\t')) in.skip(1);
      if (in.left() == 0 || !is_digit(*in.here()))
        return in.fail("the " + what + " is not a number");
      if (error e = in.number(what.c_str(), *values[k])) return e;
      have[k] = true;
    }
    if (word == "TUPLTYPE") {
      known = true;
      while (in.left() > 0 && (*in.here() == ' ' || *in.here() == '\t')) in.skip(1);
      size_t m = 0;
      while (m < in.left() && in.here()[m] != '\n' && in.here()[m] != '\r') ++m;
      while (m > 0 && is_space(in.here()[m - 1])) --m;
      if (!type.empty()) type += ' ';
      type.append(reinterpret_cast<const char*>(in.here()), m);
      if (type.size() > 256) return in.fail("the tuple type is too long");
      in.skip(m);
    }
    if (!known) {
      return in.fail("unknown header line \"" + std::string(word.substr(0, 32)) + "\"");
    }
  }
  const char* const names[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
  for (int k = 0; k < 4; ++k) {
    if (!have[k]) return in.fail(std::string("the header has no ") + names[k]);
  }
  static const struct {
    const char* name;
    tuple t;
  } types[] = {{"BLACKANDWHITE", tuple::black_white},
               {"GRAYSCALE", tuple::grey},
               {"RGB", tuple::rgb},
               {"BLACKANDWHITE_ALPHA", tuple::grey_alpha},
               {"GRAYSCALE_ALPHA", tuple::grey_alpha},
               {"RGB_ALPHA", tuple::rgb_alpha}};
  if (type.empty()) {
    const tuple by_depth[] = {tuple::grey, tuple::grey_alpha, tuple::rgb, tuple::rgb_alpha};
    if (depth < 1 || depth > 4) {
      return make_error(error_code::unsupported_image,
                        "PAM: depth " + std::to_string(depth) + " without a tuple type");
    }
    t = by_depth[depth - 1];
    return {};
  }
  for (const auto& known : types) {
    if (type != known.name) continue;
    t = known.t;
    if (depth != depth_of(t)) {
      return in.fail("depth " + std::to_string(depth) + " for tuple type " + type);
    }
    if ((type == "BLACKANDWHITE" || type == "BLACKANDWHITE_ALPHA") && maxval != 1) {
      return in.fail("maxval " + std::to_string(maxval) + " for tuple type " + type);
    }
    return {};
  }
  return make_error(error_code::unsupported_image,
                    "PAM: tuple type \"" + type.substr(0, 32) + "\" is not read");
}

}  // namespace

error decode_pnm(std::span<const uint8_t> bytes, row_sink& out) {
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '7') {
    return make_error(error_code::unknown_format);
  }
  const int magic = bytes[1] - '0';
  static const char* const kinds[] = {"PBM", "PGM", "PPM"};
  reader in(bytes, magic == 7 ? "PAM" : kinds[(magic - 1) % 3]);
  in.skip(2);
  const bool plain = magic <= 3;
  uint32_t width = 0, height = 0, maxval = 1;
  tuple t = tuple::grey;
  if (magic == 7) {
    if (error e = read_pam_header(in, width, height, maxval, t)) return e;
  } else {
    if (in.left() == 0 || !is_space(*in.here())) return make_error(error_code::unknown_format);
    if (error e = in.number("width", width)) return e;
    if (error e = in.number("height", height)) return e;
    if (magic % 3 != 1) {
      if (error e = in.number("maxval", maxval)) return e;
    }
    t = magic % 3 == 1 ? tuple::black_white_pbm : magic % 3 == 2 ? tuple::grey : tuple::rgb;
    if (!plain) {
      if (in.left() == 0) return in.fail("the file is cut short before the pixels");
      if (!is_space(*in.here())) return in.fail("no whitespace before the pixels");
      in.skip(1);
    }
  }
  if (maxval == 0 || maxval > 65535) {
    return in.fail("maxval " + std::to_string(maxval) + ", not 1 to 65535");
  }
  if (error e = check_dimensions(width, height)) return e;
  const unsigned depth = depth_of(t);
  const uint64_t samples = uint64_t{width} * depth;  // a row's
  const unsigned sample_bytes = maxval > 255 ? 2 : 1;
  const uint64_t row_bytes = magic == 4 ? (uint64_t{width} + 7) / 8 : samples * sample_bytes;
  // A plain sample takes a byte at least; a raw row takes row_bytes.
  const uint64_t least = plain ? samples * height : row_bytes * height;
  if (least > in.left()) {
    if (!plain) return in.fail("the file is cut short in the pixels");
    return in.fail(std::to_string(width) + "x" + std::to_string(height) +
                   " pixels, more than a file of " + std::to_string(bytes.size()) +
                   " bytes can hold");
  }
  if (error e = check_held(width, height, uint64_t{width} * 4 + samples * 2)) return e;
  if (error e = out.begin(width, height)) return e;

  std::vector<uint16_t> sample(static_cast<size_t>(samples));
  std::vector<uint8_t> rgba(size_t{width} * 4);
  const uint32_t half = maxval / 2;
  const auto to8 = [&](uint32_t v) { return uint8_t((v * 255 + half) / maxval); };
  for (uint32_t y = 0; y < height; ++y) {
    if (magic == 4) {
      for (uint32_t x = 0; x < width; ++x) sample[x] = (in.here()[x / 8] >> (7 - x % 8)) & 1;
      in.skip(size_t(row_bytes));
    } else if (plain) {
      for (size_t i = 0; i < sample.size(); ++i) {
        uint32_t v = 0;
        if (error e = in.number("next sample", v, magic == 1 ? 1 : 0)) {
          return e.detail.find("cut short") != std::string::npos
                     ? in.fail("the file is cut short in the pixels")
                     : e;
        }
        if (v > maxval) {
          return in.fail("sample " + std::to_string(v) + " is over maxval " +
                         std::to_string(maxval));
        }
        sample[i] = uint16_t(v);
      }
    } else {
      const uint8_t* p = in.here();
      for (size_t i = 0; i < sample.size(); ++i) {
        const uint32_t v = sample_bytes == 2 ? uint32_t{p[2 * i]} << 8 | p[2 * i + 1] : p[i];
        if (v > maxval) {
          return in.fail("sample " + std::to_string(v) + " is over maxval " +
                         std::to_string(maxval));
        }
        sample[i] = uint16_t(v);
      }
      in.skip(size_t(row_bytes));
    }
    uint8_t* o = rgba.data();
    const uint16_t* s = sample.data();
    for (uint32_t x = 0; x < width; ++x, o += 4, s += depth) {
      switch (t) {
        case tuple::black_white_pbm:
          o[0] = o[1] = o[2] = s[0] ? 0 : 255;
          o[3] = 255;
          break;
        case tuple::black_white:
        case tuple::grey:
          o[0] = o[1] = o[2] = to8(s[0]);
          o[3] = 255;
          break;
        case tuple::grey_alpha:
          o[0] = o[1] = o[2] = to8(s[0]);
          o[3] = to8(s[1]);
          break;
        case tuple::rgb:
          o[0] = to8(s[0]);
          o[1] = to8(s[1]);
          o[2] = to8(s[2]);
          o[3] = 255;
          break;
        case tuple::rgb_alpha:
          o[0] = to8(s[0]);
          o[1] = to8(s[1]);
          o[2] = to8(s[2]);
          o[3] = to8(s[3]);
          break;
      }
    }
    out.row(rgba.data());
  }
  return {};
}

}  // namespace iconmill
