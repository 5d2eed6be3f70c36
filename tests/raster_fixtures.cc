/*
 * Builds encoded QOI, PNM, PAM and TGA files in memory from an rgba_picture so that decoders can
 * be tested against known bytes. Each builder reads pixels as four bytes R, G, B, A in rows, at
 * offset (y * width + x) * 4, writes a header and then the samples, and returns the whole file.
 * Grey, bilevel and colour-mapped output read only the red byte of each pixel. PNM and PAM scale
 * samples through put_sample, and no builder keeps state between calls.
 */
#include "raster_fixtures.h"

#include <array>
#include <cstring>

namespace iconmill::test {

// Writes the big-endian width and height after the magic, then the channel count and a colourspace
// byte of 0. Each pixel becomes the first op that fits, tried in this order: run, index, small
// diff, luma, RGB, RGBA.
std::vector<uint8_t> make_qoi(const rgba_picture& picture, int channels) {
  std::vector<uint8_t> out = {'q', 'o', 'i', 'f'};
  for (const uint32_t v : {picture.width, picture.height}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
  }
  out.push_back(uint8_t(channels));
  out.push_back(0);
  std::array<std::array<uint8_t, 4>, 64> index{};
  std::array<uint8_t, 4> prev = {0, 0, 0, 255};
  int run = 0;
  const size_t n = size_t{picture.width} * picture.height;
  for (size_t i = 0; i < n; ++i) {
    std::array<uint8_t, 4> px;
    std::memcpy(px.data(), &picture.pixels[i * 4], 4);
    // With three channels the picture's alpha is dropped, and prev starts opaque, so px[3] always
    // equals prev[3] and the RGBA op is never written.
    if (channels == 3) px[3] = 255;
    if (px == prev) {
      // Runs stop at 62 because 0xc0 | 62 would be 0xfe, the RGB tag. A run still open at the last
      // pixel is flushed here, since no later pixel can end it.
      if (++run == 62 || i + 1 == n) {
        out.push_back(uint8_t(0xc0 | (run - 1)));
        run = 0;
      }
      continue;
    }
    if (run > 0) {
      out.push_back(uint8_t(0xc0 | (run - 1)));
      run = 0;
    }
    // Equal pixels always hash to the same slot, so an index hit repeats a colour already written
    // without sending its bytes again.
    const int at = (px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64;
    if (index[size_t(at)] == px) {
      out.push_back(uint8_t(at));
    } else {
      index[size_t(at)] = px;
      if (px[3] == prev[3]) {
        // The int8_t cast wraps the difference modulo 256, so red going from 250 to 1 counts as +7
        // and fits the luma op.
        const int dr = int8_t(px[0] - prev[0]), dg = int8_t(px[1] - prev[1]),
                  db = int8_t(px[2] - prev[2]);
        const int dr_dg = dr - dg, db_dg = db - dg;
        if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
          // Example: dr = -1, dg = 0, db = 1 gives 0x40 | 1 << 4 | 2 << 2 | 3 = 0x5b.
          out.push_back(uint8_t(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
        } else if (dg >= -32 && dg <= 31 && dr_dg >= -8 && dr_dg <= 7 && db_dg >= -8 &&
                   db_dg <= 7) {
          out.push_back(uint8_t(0x80 | (dg + 32)));
          out.push_back(uint8_t((dr_dg + 8) << 4 | (db_dg + 8)));
        } else {
          out.insert(out.end(), {0xfe, px[0], px[1], px[2]});
        }
      } else {
        out.insert(out.end(), {0xff, px[0], px[1], px[2], px[3]});
      }
    }
    prev = px;
  }
  // Closes the stream with seven zero bytes followed by a 1.
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  return out;
}

namespace {

// Scales an 8-bit value to 0..maxval, rounding to nearest: with maxval 1, 127 gives 0 and 128
// gives 1, and 255 always gives maxval. Plain output is decimal followed by a space, and maxval
// above 255 gives two big-endian bytes.
void put_sample(std::vector<uint8_t>& out, uint32_t v8, uint32_t maxval, bool plain) {
  const uint32_t v = (v8 * maxval + 127) / 255;
  if (plain) {
    std::string text = std::to_string(v);
    text += ' ';
    out.insert(out.end(), text.begin(), text.end());
  } else if (maxval > 255) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  } else {
    out.push_back(uint8_t(v));
  }
}

void put_text(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

// magic 1 to 3 writes plain text and 4 to 6 writes raw bytes. (magic - 1) % 3 maps 1 and 4 to PBM,
// 2 and 5 to PGM, and 3 and 6 to PPM. Only PGM and PPM carry a maxval line.
std::vector<uint8_t> make_pnm(const rgba_picture& picture, int magic, uint32_t maxval) {
  std::vector<uint8_t> out;
  const int kind = (magic - 1) % 3;  // 0 PBM, 1 PGM, 2 PPM
  const bool plain = magic <= 3;
  std::string header = "P";
  header += std::to_string(magic);
  header += "\n# a comment\n";
  header += std::to_string(picture.width);
  header += ' ';
  header += std::to_string(picture.height);
  header += '\n';
  put_text(out, header);
  if (kind != 0) {
    put_text(out, std::to_string(maxval));
    out.push_back('\n');
  }
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = &picture.pixels[size_t{y} * picture.width * 4];
    if (kind == 0) {
      // A red byte below 128 becomes bit 1. Raw rows pack 8 pixels per byte, first pixel in the
      // top bit, and each row starts a fresh byte, so width 10 takes 2 bytes with the last 6 bits
      // zero.
      for (uint32_t x = 0; x < picture.width; x += plain ? 1 : 8) {
        if (plain) {
          out.push_back(row[x * 4] < 128 ? '1' : '0');
          continue;
        }
        uint8_t byte = 0;
        for (uint32_t b = 0; b < 8 && x + b < picture.width; ++b) {
          if (row[(x + b) * 4] < 128) byte |= uint8_t(0x80 >> b);
        }
        out.push_back(byte);
      }
    } else {
      for (uint32_t x = 0; x < picture.width; ++x) {
        for (int c = 0; c < (kind == 1 ? 1 : 3); ++c)
          put_sample(out, row[x * 4 + c], maxval, plain);
      }
    }
    if (plain) out.push_back('\n');
  }
  return out;
}

std::vector<uint8_t> make_pam(const rgba_picture& picture, const std::string& tuple_type,
                              uint32_t maxval) {
  // rfind(prefix, 0) == 0 tests a prefix, so "GRAYSCALE_ALPHA" gives depth 2 and "RGB_ALPHA" gives
  // depth 4.
  const bool grey = tuple_type.rfind("GRAYSCALE", 0) == 0 || tuple_type.rfind("BLACK", 0) == 0;
  const bool alpha = tuple_type.find("_ALPHA") != std::string::npos;
  const int depth = (grey ? 1 : 3) + (alpha ? 1 : 0);
  std::vector<uint8_t> out;
  std::string header = "P7\nWIDTH ";
  header += std::to_string(picture.width);
  header += "\nHEIGHT ";
  header += std::to_string(picture.height);
  header += "\nDEPTH ";
  header += std::to_string(depth);
  header += "\nMAXVAL ";
  header += std::to_string(maxval);
  header += "\n# a comment\nTUPLTYPE ";
  header += tuple_type;
  header += "\nENDHDR\n";
  put_text(out, header);
  const size_t n = size_t{picture.width} * picture.height;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* px = &picture.pixels[i * 4];
    for (int c = 0; c < (grey ? 1 : 3); ++c) put_sample(out, px[c], maxval, false);
    if (alpha) put_sample(out, px[3], maxval, false);
  }
  return out;
}

std::vector<uint8_t> make_tga(const rgba_picture& picture, const tga_options& s) {
  // The low three bits of the type choose mapped (1) or grey (3), and types 9 and above are
  // run-length coded.
  const bool mapped = (s.type & 7) == 1, grey = (s.type & 7) == 3, rle = s.type >= 9;
  const int alpha_bits = s.alpha_bits >= 0        ? s.alpha_bits
                         : s.depth == 32          ? 8
                         : s.depth == 16 && !grey ? 1
                         : grey && s.depth == 16  ? 8
                                                  : 0;
  std::vector<uint8_t> out(18, 0);
  out[0] = 3;  // an image ID
  out[1] = mapped ? 1 : 0;
  out[2] = uint8_t(s.type);
  if (mapped) {
    out[5] = 0;
    out[6] = 1;  // 256 entries
    out[7] = uint8_t(s.map_bits);
  }
  out[12] = uint8_t(picture.width);
  out[13] = uint8_t(picture.width >> 8);
  out[14] = uint8_t(picture.height);
  out[15] = uint8_t(picture.height >> 8);
  out[16] = uint8_t(s.depth);
  // The low nibble holds the alpha bit count, bit 4 flags right-to-left columns and bit 5 flags
  // top-down rows.
  out[17] = uint8_t(alpha_bits | (s.right_to_left ? 0x10 : 0) | (s.top_down ? 0x20 : 0));
  put_text(out, "id!");
  const auto pixel16 = [](const uint8_t* c) {
    // Packs 5 bits each of red, green and blue, then sets bit 15 when alpha is 128 or more, stored
    // little-endian: opaque white is 0xff, 0xff.
    const uint32_t v = uint32_t(c[0] >> 3) << 10 | uint32_t(c[1] >> 3) << 5 | uint32_t(c[2] >> 3) |
                       (c[3] >= 128 ? 0x8000u : 0);
    return std::array<uint8_t, 2>{uint8_t(v), uint8_t(v >> 8)};
  };
  const auto pixel = [&](const uint8_t* c) {
    std::vector<uint8_t> p;
    if (mapped) {
      p.push_back(c[0]);
    } else if (grey) {
      p.push_back(c[0]);
      if (s.depth == 16) p.push_back(c[3]);
    } else if (s.depth <= 16) {
      const auto v = pixel16(c);
      p.assign(v.begin(), v.end());
    } else {
      p = {c[2], c[1], c[0]};
      if (s.depth == 32) p.push_back(c[3]);
    }
    return p;
  };
  if (mapped) {
    for (int i = 0; i < 256; ++i) {
      // Builds a fixed palette from the index alone, so entry 200 is {200, 55, 100, 201}.
      const uint8_t c[4] = {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), uint8_t(i | 1)};
      if (s.map_bits <= 16) {
        const auto v = pixel16(c);
        out.insert(out.end(), v.begin(), v.end());
      } else {
        out.insert(out.end(), {c[2], c[1], c[0]});
        if (s.map_bits == 32) out.push_back(c[3]);
      }
    }
  }
  std::vector<std::vector<uint8_t>> stored;
  for (uint32_t row = 0; row < picture.height; ++row) {
    // Rows are stored bottom-up unless top_down is set, and columns are reversed when
    // right_to_left is set.
    const uint32_t y = s.top_down ? row : picture.height - 1 - row;
    for (uint32_t col = 0; col < picture.width; ++col) {
      const uint32_t x = s.right_to_left ? picture.width - 1 - col : col;
      stored.push_back(pixel(&picture.pixels[(size_t{y} * picture.width + x) * 4]));
    }
  }
  if (!rle) {
    for (const auto& p : stored) out.insert(out.end(), p.begin(), p.end());
  } else {
    // Runs of equal pixels, literal packets between them, free to cross rows.
    for (size_t i = 0; i < stored.size();) {
      size_t run = 1;
      while (i + run < stored.size() && run < 128 && stored[i + run] == stored[i]) ++run;
      if (run >= 2) {
        out.push_back(uint8_t(0x80 | (run - 1)));
        out.insert(out.end(), stored[i].begin(), stored[i].end());
        i += run;
        continue;
      }
      size_t literal = 1;
      // A literal ends just before two equal pixels so they can open a run: A A A B C C gives 0x82
      // A, then 0x00 B, then 0x81 C.
      while (i + literal < stored.size() && literal < 128 &&
             !(i + literal + 1 < stored.size() && stored[i + literal] == stored[i + literal + 1])) {
        ++literal;
      }
      out.push_back(uint8_t(literal - 1));
      for (size_t k = 0; k < literal; ++k)
        out.insert(out.end(), stored[i + k].begin(), stored[i + k].end());
      i += literal;
    }
  }
  // Appends a 495-byte extension area whose first two bytes hold its size and whose last byte
  // holds attributes. The footer then gives the area's offset and a zero directory offset,
  // followed by the signature and a NUL.
  if (s.attributes >= 0) {
    const size_t extension = out.size();
    std::vector<uint8_t> area(495, 0);
    area[0] = 495 & 255;
    area[1] = 495 >> 8;
    area[494] = uint8_t(s.attributes);
    out.insert(out.end(), area.begin(), area.end());
    const uint8_t footer[8] = {uint8_t(extension),
                               uint8_t(extension >> 8),
                               uint8_t(extension >> 16),
                               uint8_t(extension >> 24),
                               0,
                               0,
                               0,
                               0};
    out.insert(out.end(), footer, footer + 8);
    put_text(out, "TRUEVISION-XFILE.");
    out.push_back(0);
  }
  return out;
}

}  // namespace iconmill::test
