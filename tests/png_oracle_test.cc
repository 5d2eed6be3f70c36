// Our PNG decoder against libspng on the same files. The files are put
// together here chunk by chunk, so that every filter type meets every pixel
// size and the chunk layout (IDAT pieces, ancillary chunks) can be chosen:
// valid files must decode to the same RGBA8 pixels with both (16-bit samples
// rounded with the same formula), and broken ones must be refused by ours
// with a telling detail. What libspng makes of a broken file is printed, not
// checked.

#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "image/decode/decode_image.h"
#include "image/png/decode_png.h"
#include "temp_dir.h"

namespace iconmill::test {
namespace {

// ---- Making files -----------------------------------------------------------

struct pass_geometry {
  uint32_t x0, y0, dx, dy;
};

constexpr pass_geometry adam7_passes[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr pass_geometry whole_image = {0, 0, 1, 1};

// Pixels `xs` of row `y`, packed as the file stores them.
std::vector<uint8_t> pack_row(const png_spec& s, uint32_t y, const std::vector<uint32_t>& xs) {
  const int n = png_channels(s.colour_type);
  std::vector<uint16_t> values;
  for (uint32_t x : xs) {
    for (int c = 0; c < n; ++c) values.push_back(s.samples[(size_t{y} * s.width + x) * n + c]);
  }
  std::vector<uint8_t> row;
  if (s.bit_depth == 16) {
    for (uint16_t v : values) {
      row.push_back(static_cast<uint8_t>(v >> 8));
      row.push_back(static_cast<uint8_t>(v));
    }
  } else if (s.bit_depth == 8) {
    row.assign(values.begin(), values.end());
  } else {
    const int d = s.bit_depth;
    row.assign((values.size() * d + 7) / 8, 0);
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t bit = i * d;
      row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | values[i] << (8 - d - bit % 8));
    }
  }
  return row;
}

uint8_t paeth_predictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// `row` filtered with `type` against `prev` (zeros for a pass's first row).
std::vector<uint8_t> filter_row(const std::vector<uint8_t>& row, const std::vector<uint8_t>& prev,
                                int type, size_t step) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(type)};
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= step ? row[i - step] : 0;
    const int b = prev[i];
    const int c = i >= step ? prev[i - step] : 0;
    int predicted = 0;
    switch (type) {
      case 1:
        predicted = a;
        break;
      case 2:
        predicted = b;
        break;
      case 3:
        predicted = (a + b) / 2;
        break;
      case 4:
        predicted = paeth_predictor(a, b, c);
        break;
    }
    out.push_back(static_cast<uint8_t>(row[i] - predicted));
  }
  return out;
}

// The inflated image data: every pass's rows, each with its filter byte.
// Filter types take turns (starting at `first_filter` in each pass), each
// for `run` rows, so every type meets every pixel size, the first rows of
// passes and, with longer runs, rows of its own kind above. With `cycle`,
// its types take turns instead.
std::vector<uint8_t> scanlines_of(const png_spec& s, int first_filter = 0, int run = 1,
                                  const std::vector<int>& cycle = {}) {
  const size_t step = std::max(1, png_channels(s.colour_type) * s.bit_depth / 8);
  std::vector<uint8_t> data;
  const int passes = s.interlace ? 7 : 1;
  for (int p = 0; p < passes; ++p) {
    const pass_geometry g = s.interlace ? adam7_passes[p] : whole_image;
    std::vector<uint32_t> xs;
    for (uint32_t x = g.x0; x < s.width; x += g.dx) xs.push_back(x);
    if (xs.empty()) continue;
    std::vector<uint8_t> prev;
    int type = first_filter;
    int rows_of_type = 0;
    for (uint32_t y = g.y0; y < s.height; y += g.dy) {
      const std::vector<uint8_t> row = pack_row(s, y, xs);
      if (prev.empty()) prev.assign(row.size(), 0);
      const int chosen = cycle.empty() ? type : cycle[size_t(y - g.y0) / g.dy % cycle.size()];
      const std::vector<uint8_t> filtered = filter_row(row, prev, chosen, step);
      data.insert(data.end(), filtered.begin(), filtered.end());
      prev = row;
      if (++rows_of_type == run) {
        type = (type + 1) % 5;
        rows_of_type = 0;
      }
    }
  }
  return data;
}

std::vector<uint8_t> zlib_of(const std::vector<uint8_t>& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct named_chunk {
  std::string type;
  std::vector<uint8_t> data;
};

// A file's chunks before they are put together.
struct png_layout {
  std::vector<uint8_t> ihdr;  // empty: no IHDR
  std::vector<named_chunk> before_plte;
  std::vector<uint8_t> plte;  // empty: no PLTE
  std::vector<uint8_t> trns;  // empty: no tRNS
  std::vector<named_chunk> before_idat;
  std::vector<uint8_t> image_data;  // the zlib stream
  size_t idat_piece = 0;            // bytes per IDAT chunk; 0: a single chunk
  std::vector<named_chunk> after_idat;
  bool iend = true;
};

std::vector<uint8_t> ihdr_of(uint32_t width, uint32_t height, int depth, int colour,
                             bool interlace) {
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<uint8_t>(v >> shift));
  }
  ihdr.insert(ihdr.end(), {static_cast<uint8_t>(depth), static_cast<uint8_t>(colour), 0, 0,
                           static_cast<uint8_t>(interlace)});
  return ihdr;
}

png_layout layout_of(const png_spec& s) {
  png_layout l;
  l.ihdr = ihdr_of(s.width, s.height, s.bit_depth, s.colour_type, s.interlace);
  for (const png_rgb_entry& e : s.palette) l.plte.insert(l.plte.end(), {e.r, e.g, e.b});
  l.trns = s.palette_alpha;
  if (s.trns_key) {
    const int keys = s.colour_type == png_grey ? 1 : 3;
    for (int k = 0; k < keys; ++k) {
      l.trns.push_back(static_cast<uint8_t>((*s.trns_key)[k] >> 8));
      l.trns.push_back(static_cast<uint8_t>((*s.trns_key)[k]));
    }
  }
  l.image_data = zlib_of(scanlines_of(s));
  return l;
}

std::vector<uint8_t> assemble(const png_layout& l) {
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!l.ihdr.empty()) append_png_chunk(file, "IHDR", l.ihdr);
  for (const named_chunk& c : l.before_plte) append_png_chunk(file, c.type, c.data);
  if (!l.plte.empty()) append_png_chunk(file, "PLTE", l.plte);
  if (!l.trns.empty()) append_png_chunk(file, "tRNS", l.trns);
  for (const named_chunk& c : l.before_idat) append_png_chunk(file, c.type, c.data);
  const size_t piece = l.idat_piece ? l.idat_piece : std::max<size_t>(l.image_data.size(), 1);
  for (size_t at = 0; at < l.image_data.size(); at += piece) {
    const size_t n = std::min(piece, l.image_data.size() - at);
    append_png_chunk(file, "IDAT", std::span(l.image_data).subspan(at, n));
  }
  for (const named_chunk& c : l.after_idat) append_png_chunk(file, c.type, c.data);
  if (l.iend) append_png_chunk(file, "IEND", {});
  return file;
}

// Where the `nth` chunk of `type` starts (its length field).
size_t chunk_at(const std::vector<uint8_t>& file, std::string_view type, int nth = 0) {
  for (size_t at = 8; at + 8 <= file.size();) {
    const uint32_t length = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 |
                            uint32_t{file[at + 2]} << 8 | file[at + 3];
    if (std::string_view(reinterpret_cast<const char*>(&file[at + 4]), 4) == type && nth-- == 0) {
      return at;
    }
    at += size_t{length} + 12;
  }
  ADD_FAILURE() << "no chunk " << type;
  return 0;
}

// Sample i at `depth` bits; the 16-bit values include ones where rounding
// and truncation to 8 bits differ.
uint16_t sample_value(size_t i, int depth) {
  static constexpr uint16_t wide[] = {0x0000, 0xFFFF, 0x00FF, 0x64F0, 0x80FF, 0x7F80, 0x0080};
  uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
  h ^= h >> 13;
  if (depth == 16 && i % 3 == 0) return wide[(i / 3) % std::size(wide)];
  return static_cast<uint16_t>(h & ((1u << depth) - 1));
}

png_spec picture_for(int colour, int depth, uint32_t width, uint32_t height, bool interlace,
                     bool trns) {
  png_spec s;
  s.width = width;
  s.height = height;
  s.colour_type = colour;
  s.bit_depth = depth;
  s.interlace = interlace;
  const size_t count = size_t{width} * height * png_channels(colour);
  if (colour == png_palette) {
    // 8-bit palettes stop short of 256 entries.
    const size_t entries = depth == 8 ? 200 : size_t{1} << depth;
    for (size_t k = 0; k < entries; ++k) {
      s.palette.push_back({static_cast<uint8_t>(k * 37), static_cast<uint8_t>(k * 91 + 5),
                           static_cast<uint8_t>(255 - k * 13)});
    }
    for (size_t i = 0; i < count; ++i) {
      s.samples.push_back(static_cast<uint16_t>(sample_value(i, 8) % entries));
    }
    if (trns) {
      for (size_t k = 0; k < entries / 2 + 1; ++k) {
        s.palette_alpha.push_back(static_cast<uint8_t>(k * 53 + 1));
      }
    }
  } else {
    for (size_t i = 0; i < count; ++i) s.samples.push_back(sample_value(i, depth));
    if (trns) {
      // The first pixel's colour, so at least one pixel is transparent.
      const bool is_grey = colour == png_grey;
      s.trns_key = {s.samples[0], is_grey ? uint16_t{0} : s.samples[1],
                    is_grey ? uint16_t{0} : s.samples[2]};
    }
  }
  return s;
}

// ---- Decoding with both -----------------------------------------------------

struct outcome {
  bool ok = false;
  rgba_picture picture;
  std::string detail;
};

// Ours inflates a picture's image data whole, or, for the largest pictures,
// as a stream a row at a time: the same file decoded both ways.
outcome decode_streamed(const std::vector<uint8_t>& file) {
  outcome o;
  picture_sink sink(o.picture);
  const error e = png::decode_png_streamed(file, sink);
  o.ok = !e;
  o.detail = e.detail;
  if (e) o.picture = {};
  return o;
}

// Ours, both ways, which must agree: in pixels, or in refusing alike.
outcome decode_ours(const std::vector<uint8_t>& file) {
  outcome o;
  const error e = decode_image(file, o.picture);
  o.ok = !e;
  o.detail = e.detail;
  if (e) o.picture = {};
  const outcome streamed = decode_streamed(file);
  EXPECT_EQ(streamed.ok, o.ok) << "streamed: " << streamed.detail << "; whole: " << o.detail;
  if (streamed.ok && o.ok) {
    EXPECT_TRUE(streamed.picture.width == o.picture.width &&
                streamed.picture.height == o.picture.height &&
                streamed.picture.pixels == o.picture.pixels)
        << "the streamed decoding differs";
  }
  return o;
}

// libspng to RGBA8 with tRNS applied; 16-bit sources through RGBA16, rounded
// as ours does. The chunks after the image are read too, up to IEND.
outcome decode_spng(const std::vector<uint8_t>& file, int context_flags = 0) {
  outcome o;
  spng_ctx* ctx = spng_ctx_new(context_flags);
  spng_ihdr ihdr{};
  int err = spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (!err) err = spng_set_png_buffer(ctx, file.data(), file.size());
  if (!err) err = spng_get_ihdr(ctx, &ihdr);
  const bool wide = ihdr.bit_depth == 16;
  const int fmt = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  size_t size = 0;
  if (!err) err = spng_decoded_image_size(ctx, fmt, &size);
  std::vector<uint8_t> pixels(size);
  if (!err) err = spng_decode_image(ctx, pixels.data(), size, fmt, SPNG_DECODE_TRNS);
  if (!err) err = spng_decode_chunks(ctx);
  spng_ctx_free(ctx);
  if (err) {
    o.detail = spng_strerror(err);
    return o;
  }
  if (wide) {
    std::vector<uint8_t> narrow(size / 2);
    for (size_t i = 0; i < narrow.size(); ++i) {
      const uint32_t v = uint32_t{pixels[2 * i]} | uint32_t{pixels[2 * i + 1]} << 8;  // host order
      narrow[i] = static_cast<uint8_t>((v * 255 + 32767) / 65535);
    }
    pixels = std::move(narrow);
  }
  o.ok = true;
  o.picture = rgba_picture{ihdr.width, ihdr.height, pixel_buffer(pixels.begin(), pixels.end())};
  return o;
}

testing::AssertionResult agree(const outcome& ours, const outcome& theirs) {
  if (!ours.ok || !theirs.ok) {
    if (ours.ok == theirs.ok) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "ours: " << (ours.ok ? "decoded" : ours.detail)
                                       << "; libspng: " << (theirs.ok ? "decoded" : theirs.detail);
  }
  const rgba_picture& a = ours.picture;
  const rgba_picture& b = theirs.picture;
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) {
    return testing::AssertionFailure()
           << a.width << "x" << a.height << " against " << b.width << "x" << b.height;
  }
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    if (a.pixels[i] != b.pixels[i]) {
      return testing::AssertionFailure()
             << "pixel (" << i / 4 % a.width << ", " << i / 4 / a.width << ") channel " << i % 4
             << ": ours " << int(a.pixels[i]) << ", libspng " << int(b.pixels[i]);
    }
  }
  return testing::AssertionSuccess();
}

// ---- Valid files ------------------------------------------------------------

// A valid file: ours must decode it, to the pixels that libspng gives.
void expect_decoded_alike(const std::vector<uint8_t>& file) {
  const outcome ours = decode_ours(file);
  EXPECT_TRUE(ours.ok) << ours.detail;
  EXPECT_TRUE(agree(ours, decode_spng(file)));
}

struct format_case {
  const char* name;
  int colour_type;
  int bit_depth;
};

void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

enum class extras { none, text_and_gamma, unknown_around_idat };

class PngOracle : public testing::TestWithParam<format_case> {};

// For one colour type and depth: every interlace, size, IDAT split, set of
// ancillary chunks and (where the colour type has it) tRNS.
TEST_P(PngOracle, ValidFilesDecodeAsLibspngDoes) {
  const format_case& f = GetParam();
  const bool can_have_trns =
      f.colour_type == png_grey || f.colour_type == png_rgb || f.colour_type == png_palette;
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {3, 5}, {17, 9}, {33, 2}, {2, 33}};
  int files = 0;
  for (bool interlace : {false, true}) {
    for (auto [w, h] : sizes) {
      for (bool trns : {false, true}) {
        if (trns && !can_have_trns) continue;
        const png_spec picture = picture_for(f.colour_type, f.bit_depth, w, h, interlace, trns);
        for (size_t piece : {size_t{0}, size_t{7}, size_t{1}}) {
          for (extras x : {extras::none, extras::text_and_gamma, extras::unknown_around_idat}) {
            png_layout l = layout_of(picture);
            l.idat_piece = piece;
            if (x == extras::text_and_gamma) {
              l.before_plte.push_back({"gAMA", {0, 0, 0xB1, 0x8F}});
              l.before_idat.push_back({"tEXt", bytes_of(std::string("Comment\0made here", 17))});
            } else if (x == extras::unknown_around_idat) {
              l.before_plte.push_back({"prVt", bytes_of("before")});
              l.after_idat.push_back({"prVt", bytes_of("after")});
            }
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (interlace ? " Adam7" : "") +
                         (trns ? " tRNS" : "") + " IDAT pieces of " +
                         (piece ? std::to_string(piece) : "all") + " bytes, extras " +
                         std::to_string(static_cast<int>(x)));
            expect_decoded_alike(assemble(l));
            ++files;
          }
        }
      }
    }
  }
  EXPECT_GT(files, 0);
}

// Runs of rows with the same filter, odd and even, where the decoder may
// unfilter several rows together.
TEST_P(PngOracle, RunsOfOneFilterDecodeAsLibspngDoes) {
  const format_case& f = GetParam();
  for (bool interlace : {false, true}) {
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 7}, {5, 12}, {31, 17}}) {
      for (int run : {2, 3, 5}) {
        const png_spec picture = picture_for(f.colour_type, f.bit_depth, w, h, interlace, false);
        png_layout l = layout_of(picture);
        l.image_data = zlib_of(scanlines_of(picture, 4, run));
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (interlace ? " Adam7" : "") +
                     ", runs of " + std::to_string(run));
        expect_decoded_alike(assemble(l));
      }
    }
  }
}

// Every ordered pair of Sub, Average and Paeth rows, one above the other,
// from both row parities: the decoder may unfilter such a pair together.
TEST_P(PngOracle, EveryPairOfDependentFiltersDecodesAsLibspngDoes) {
  const format_case& f = GetParam();
  // 1 1 3 3 4 4 1 3 1 4 3 1 3 4 4 1 4 3 and again, odd length.
  const std::vector<int> cycle = {1, 1, 3, 3, 4, 4, 1, 3, 1, 4, 3, 1, 3, 4, 4, 1, 4, 3, 2};
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 40}, {13, 40}, {64, 39}}) {
    const png_spec picture = picture_for(f.colour_type, f.bit_depth, w, h, false, false);
    png_layout l = layout_of(picture);
    l.image_data = zlib_of(scanlines_of(picture, 0, 1, cycle));
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    expect_decoded_alike(assemble(l));
  }
}

// Chunks after the image data larger than the decoder's headroom: the
// compressed stream then lies too near the front of the buffer it is
// inflated in and has to be moved first. Interlaced too, whose passes are
// gathered into a picture.
TEST(PngOracleLayout, LargeChunksAfterTheImageDataDecodeAsLibspngDoes) {
  for (bool interlace : {false, true}) {
    for (size_t chunk_bytes : {size_t{40000}, size_t{300000}}) {
      const png_spec picture = picture_for(png_rgba, 8, 64, 48, interlace, false);
      png_layout l = layout_of(picture);
      l.idat_piece = 100;
      l.after_idat.push_back({"zzZz", std::vector<uint8_t>(chunk_bytes, 7)});
      SCOPED_TRACE(std::to_string(chunk_bytes) + " bytes after" + (interlace ? ", Adam7" : ""));
      expect_decoded_alike(assemble(l));
    }
  }
}

// A key colour in tRNS is stored in 16 bits at every bit depth; of a
// shallower image's key only the low bits count, the others masked off as
// the format requires (as libpng does; libspng masks RGB keys but not grey
// ones). Found by the differential fuzzer.
TEST(PngOracleLayout, KeyColoursCountOnlyTheirLowBits) {
  for (int colour : {png_grey, png_rgb}) {
    for (int depth : {1, 2, 4, 8}) {
      if (colour == png_rgb && depth != 8) continue;
      SCOPED_TRACE("colour type " + std::to_string(colour) + ", depth " + std::to_string(depth));
      png_layout l = layout_of(picture_for(colour, depth, 7, 5, false, true));
      const std::vector<uint8_t> clean = assemble(l);
      for (size_t k = 0; k < l.trns.size(); k += 2) l.trns[k] |= 0xA5;
      l.trns.back() = static_cast<uint8_t>(l.trns.back() | (0xFF << depth & 0xFF));
      const outcome stray = decode_ours(assemble(l));
      ASSERT_TRUE(stray.ok) << stray.detail;
      EXPECT_TRUE(stray.picture.pixels == decode_ours(clean).picture.pixels);
      expect_decoded_alike(clean);
    }
  }
}

// Streams that inflate to little more than their own size gain on their
// output slowly (an encoder writing every byte as a fixed-Huffman literal,
// as simple ones do, gains about 1/20 of the data on noise), and those that
// end in many blocks that inflate to nothing gain without bound; either way
// the inflater's output reaches input it has not read yet when both share
// one buffer. Such files are valid and must decode, from memory and from a
// file alike.

// Deflate's bit order: values from the lowest bit, Huffman codes from their
// highest.
struct deflate_bits {
  std::vector<uint8_t> bytes;
  uint32_t pending = 0;
  int count = 0;

  void put(uint32_t value, int bits) {
    pending |= value << count;
    count += bits;
    while (count >= 8) {
      bytes.push_back(static_cast<uint8_t>(pending));
      pending >>= 8;
      count -= 8;
    }
  }
  void put_code(uint32_t code, int bits) {
    for (int k = bits - 1; k >= 0; --k) put(code >> k & 1, 1);
  }
  // A fixed-Huffman block (final or not) of `data` as literals.
  void literal_block(std::span<const uint8_t> data, bool final) {
    put(final, 1);
    put(1, 2);
    for (uint8_t v : data) {
      if (v < 144)
        put_code(0x30 + v, 8);
      else
        put_code(0x190 + (v - 144), 9);
    }
    put_code(0, 7);  // end of block
  }
  std::vector<uint8_t> finish() {
    if (count > 0) put(0, 8 - count);
    return bytes;
  }
};

// Raw deflate by zlib, ending with a sync flush on a byte boundary.
std::vector<uint8_t> deflate_raw(std::span<const uint8_t> data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A zlib stream of `data`: its first `packed` bytes compressed by zlib, the
// rest as fixed-Huffman literals, then `empty_blocks` empty blocks and the
// final one.
std::vector<uint8_t> zlib_stream(const std::vector<uint8_t>& data, size_t packed,
                                 size_t empty_blocks) {
  deflate_bits bits;
  bits.bytes = deflate_raw({data.data(), packed});
  bits.literal_block(std::span(data).subspan(packed), false);
  for (size_t k = 0; k < empty_blocks; ++k) bits.literal_block({}, false);
  bits.literal_block({}, true);
  std::vector<uint8_t> stream = {0x78, 0x01};
  const std::vector<uint8_t> body = bits.finish();
  stream.insert(stream.end(), body.begin(), body.end());
  const uLong adler = adler32(1, data.data(), static_cast<uInt>(data.size()));
  for (int shift = 24; shift >= 0; shift -= 8)
    stream.push_back(static_cast<uint8_t>(adler >> shift));
  return stream;
}

TEST(PngOracleLayout, StreamsThatGainOnTheirOutputDecodeAsLibspngDoes) {
  struct stream_case {
    const char* name;
    png_spec picture;
    double packed;        // the share of the data that zlib compresses
    size_t empty_blocks;  // 1.25 bytes each
  };
  // Flat in its top fifth, noise below.
  png_spec sky = picture_for(png_rgba, 8, 1536, 1024, false, false);
  std::fill_n(sky.samples.begin(), sky.samples.size() / 5, uint16_t{90});
  png_spec flat = picture_for(png_rgba, 8, 256, 256, false, false);
  std::fill(flat.samples.begin(), flat.samples.end(), uint16_t{90});
  png_spec flat_adam7 = flat;
  flat_adam7.interlace = true;
  const stream_case cases[] = {
      {"a flat top, then noise as fixed-Huffman literals", sky, 0.2, 0},
      {"a flat picture, then 300 KB of empty blocks", flat, 1.0, 240000},
      {"a flat Adam7 picture, then 300 KB of empty blocks", flat_adam7, 1.0, 240000},
  };
  temp_dir dir;
  for (const stream_case& c : cases) {
    SCOPED_TRACE(c.name);
    png_layout l = layout_of(c.picture);
    const std::vector<uint8_t> data = scanlines_of(c.picture);
    l.image_data = zlib_stream(data, size_t(double(data.size()) * c.packed), c.empty_blocks);
    l.idat_piece = 1 << 16;
    const std::vector<uint8_t> file = assemble(l);
    expect_decoded_alike(file);
    write_bytes(dir / "gaining.png", file);
    rgba_picture from_file;
    picture_sink sink(from_file);
    const error e = decode_file(dir / "gaining.png", sink);
    EXPECT_FALSE(e) << e.detail;
    EXPECT_TRUE(from_file.pixels == decode_ours(file).picture.pixels);
  }
}

// The zlib stream's Adler-32 is not compared (the chunks' CRCs catch
// damage): a file whose only fault is a wrong one decodes, both ways, to
// what libspng gives when told to skip it too; in one IDAT chunk or with the
// checksum split between the last two.
TEST(PngOracleLayout, AWrongAdler32IsNotChecked) {
  for (const size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}}) {
    for (const uint32_t change : {0x00000001u, 0x80000000u, 0xFFFFFFFFu}) {
      png_layout l = layout_of(picture_for(png_rgba, 8, 17, 9, false, false));
      const size_t n = l.image_data.size();
      for (int k = 0; k < 4; ++k) l.image_data[n - 4 + k] ^= uint8_t(change >> (24 - 8 * k));
      // The last chunk holds `piece` bytes of the checksum, the one before
      // the rest of the stream.
      if (piece) l.idat_piece = n - piece;
      SCOPED_TRACE(testing::Message() << "checksum ^ " << std::hex << change << std::dec << ", "
                                      << piece << " of its bytes in a chunk of their own");
      const std::vector<uint8_t> file = assemble(l);
      std::vector<uint8_t> inflated(size_t{1} << 16);
      uLongf inflated_size = inflated.size();
      ASSERT_EQ(uncompress(inflated.data(), &inflated_size, l.image_data.data(), uLong(n)),
                Z_DATA_ERROR)
          << "zlib takes the checksum";
      const outcome ours = decode_ours(file);
      EXPECT_TRUE(ours.ok) << ours.detail;
      EXPECT_TRUE(agree(ours, decode_spng(file, SPNG_CTX_IGNORE_ADLER32)));
    }
  }
}

// Files from libpng, with its own choice of filters, for good measure.
TEST_P(PngOracle, LibpngFilesDecodeAsLibspngDoes) {
  const format_case& f = GetParam();
  for (bool interlace : {false, true}) {
    const png_spec picture = picture_for(f.colour_type, f.bit_depth, 37, 21, interlace, false);
    SCOPED_TRACE(interlace ? "Adam7" : "not interlaced");
    expect_decoded_alike(make_png(picture));
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryColourTypeAndDepth, PngOracle,
    testing::Values(format_case{"Grey1", png_grey, 1}, format_case{"Grey2", png_grey, 2},
                    format_case{"Grey4", png_grey, 4}, format_case{"Grey8", png_grey, 8},
                    format_case{"Grey16", png_grey, 16}, format_case{"Rgb8", png_rgb, 8},
                    format_case{"Rgb16", png_rgb, 16}, format_case{"Palette1", png_palette, 1},
                    format_case{"Palette2", png_palette, 2},
                    format_case{"Palette4", png_palette, 4},
                    format_case{"Palette8", png_palette, 8},
                    format_case{"GreyAlpha8", png_grey_alpha, 8},
                    format_case{"GreyAlpha16", png_grey_alpha, 16},
                    format_case{"Rgba8", png_rgba, 8}, format_case{"Rgba16", png_rgba, 16}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Broken files -----------------------------------------------------------

// RGBA, 17x9, with a tEXt before the image data (split in two IDAT chunks)
// and an unknown ancillary chunk after it.
png_layout rgba_layout() {
  png_layout l = layout_of(picture_for(png_rgba, 8, 17, 9, false, false));
  l.before_idat.push_back({"tEXt", bytes_of(std::string("Comment\0made here", 17))});
  l.idat_piece = (l.image_data.size() + 1) / 2;
  l.after_idat.push_back({"prVt", bytes_of("after")});
  return l;
}

png_layout palette_layout() {
  png_spec s = picture_for(png_palette, 2, 6, 4, false, true);
  return layout_of(s);
}

std::vector<uint8_t> cut_at(std::vector<uint8_t> file, size_t size) {
  file.resize(size);
  return file;
}

std::vector<uint8_t> flipped(std::vector<uint8_t> file, size_t offset) {
  file[offset] ^= 0x10;
  return file;
}

// The RGBA file cut to the size `where` gives for the whole file.
std::vector<uint8_t> rgba_cut(const std::function<size_t(const std::vector<uint8_t>&)>& where) {
  const std::vector<uint8_t> file = assemble(rgba_layout());
  return cut_at(file, where(file));
}

// The RGBA file with one byte flipped: `skip` bytes into the `nth` chunk of
// `type` (8 is its first data byte).
std::vector<uint8_t> rgba_flipped(std::string_view type, size_t skip, int nth = 0) {
  const std::vector<uint8_t> file = assemble(rgba_layout());
  return flipped(file, chunk_at(file, type, nth) + skip);
}

std::vector<uint8_t> rgba_with(const std::function<void(png_layout&)>& change) {
  png_layout l = rgba_layout();
  change(l);
  return assemble(l);
}

std::vector<uint8_t> palette_with(const std::function<void(png_layout&)>& change) {
  png_layout l = palette_layout();
  change(l);
  return assemble(l);
}

std::vector<uint8_t> rgba_scanlines_with(const std::function<void(std::vector<uint8_t>&)>& change) {
  const png_spec s = picture_for(png_rgba, 8, 17, 9, false, false);
  std::vector<uint8_t> data = scanlines_of(s);
  change(data);
  png_layout l = layout_of(s);
  l.image_data = zlib_of(data);
  return assemble(l);
}

struct broken_case {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  error_code code;
  const char* detail;  // expected in ours' detail
  // expected in the streamed decoding's detail where it differs
  const char* streamed_detail = nullptr;
};

void PrintTo(const broken_case& c, std::ostream* os) { *os << c.name; }

std::vector<broken_case> broken_cases() {
  const auto damaged = error_code::damaged_image;
  const auto idat_data = [](const std::vector<uint8_t>& f, int nth) {
    return chunk_at(f, "IDAT", nth) + 8;
  };
  return {
      // Cut short, before, inside and after the image data.
      {"CutAfterSignature", [] { return rgba_cut([](auto&) { return 8; }); }, damaged,
       "PNG: the file is cut short after the signature"},
      {"CutInsideIhdr", [] { return rgba_cut([](auto&) { return 20; }); }, damaged,
       "PNG: the file is cut short inside chunk IHDR"},
      {"CutAfterIhdr", [] { return rgba_cut([](auto&) { return 33; }); }, damaged,
       "PNG: the file is cut short after chunk IHDR"},
      {"CutInsideText", [] { return rgba_cut([](auto& f) { return chunk_at(f, "tEXt") + 10; }); },
       damaged, "PNG: the file is cut short inside chunk tEXt"},
      {"CutBeforeFirstIdat", [] { return rgba_cut([](auto& f) { return chunk_at(f, "IDAT"); }); },
       damaged, "PNG: the file is cut short after chunk tEXt"},
      {"CutInsideIdatHeader",
       [] { return rgba_cut([&](auto& f) { return chunk_at(f, "IDAT") + 6; }); }, damaged,
       "PNG: the file is cut short in the chunk after chunk tEXt"},
      {"CutInsideIdatData", [=] { return rgba_cut([&](auto& f) { return idat_data(f, 0) + 20; }); },
       damaged, "PNG: the file is cut short inside chunk IDAT"},
      {"CutBetweenIdats", [] { return rgba_cut([](auto& f) { return chunk_at(f, "IDAT", 1); }); },
       damaged, "PNG: the file is cut short after chunk IDAT"},
      {"CutInsideLastIdatCrc",
       [] { return rgba_cut([](auto& f) { return chunk_at(f, "prVt") - 2; }); }, damaged,
       "PNG: the file is cut short inside chunk IDAT"},
      {"CutAfterLastIdat", [] { return rgba_cut([](auto& f) { return chunk_at(f, "prVt"); }); },
       damaged, "PNG: the file is cut short after chunk IDAT"},
      {"CutBeforeIend", [] { return rgba_cut([](auto& f) { return f.size() - 12; }); }, damaged,
       "PNG: the file is cut short after chunk prVt"},
      {"CutInsideIend", [] { return rgba_cut([](auto& f) { return f.size() - 6; }); }, damaged,
       "PNG: the file is cut short in the chunk after chunk prVt"},
      {"CutInsideIendCrc", [] { return rgba_cut([](auto& f) { return f.size() - 1; }); }, damaged,
       "PNG: the file is cut short inside chunk IEND"},
      {"NoIend", [] { return rgba_with([](png_layout& l) { l.iend = false; }); }, damaged,
       "PNG: the file is cut short after chunk prVt"},

      // Checksums.
      {"BadCrcInIhdrData", [] { return rgba_flipped("IHDR", 10); }, damaged,
       "PNG: CRC mismatch in chunk IHDR"},
      {"BadCrcInIhdrCrc", [] { return rgba_flipped("IHDR", 8 + 13); }, damaged,
       "PNG: CRC mismatch in chunk IHDR"},
      {"BadCrcInIdat", [] { return rgba_flipped("IDAT", 12); }, damaged,
       "PNG: CRC mismatch in chunk IDAT"},
      {"BadCrcInSecondIdat", [] { return rgba_flipped("IDAT", 12, 1); }, damaged,
       "PNG: CRC mismatch in chunk IDAT"},
      {"BadCrcInText", [] { return rgba_flipped("tEXt", 9); }, damaged,
       "PNG: CRC mismatch in chunk tEXt"},
      {"BadCrcInUnknownAncillary", [] { return rgba_flipped("prVt", 9); }, damaged,
       "PNG: CRC mismatch in chunk prVt"},
      {"BadCrcInIend", [] { return rgba_flipped("IEND", 9); }, damaged,
       "PNG: CRC mismatch in chunk IEND"},

      // The zlib stream.
      {"BadZlibHeader", [] { return rgba_with([](png_layout& l) { l.image_data[1] ^= 0x01; }); },
       damaged, "PNG: bad zlib header"},
      {"PresetDictionaryInZlibHeader",
       [] {
         return rgba_with([](png_layout& l) {
           l.image_data[1] = 0x20;  // FDICT, then FCHECK made right again
           l.image_data[1] = static_cast<uint8_t>(l.image_data[1] + 31 -
                                                  (l.image_data[0] * 256 + l.image_data[1]) % 31);
         });
       },
       damaged, "PNG: the zlib stream needs a preset dictionary"},
      {"ReservedDeflateBlockType",
       [] { return rgba_with([](png_layout& l) { l.image_data[2] = 0x07; }); }, damaged,
       "PNG: bad deflate data"},
      {"NoAdler32",
       [] {
         return rgba_with([](png_layout& l) { l.image_data.resize(l.image_data.size() - 4); });
       },
       damaged, "PNG: bad deflate data", "PNG: image data ends early"},
      {"ZlibStreamEndsEarly",
       [] { return rgba_scanlines_with([](std::vector<uint8_t>& d) { d.resize(d.size() - 30); }); },
       damaged, "PNG: image data ends early"},
      {"ZlibStreamHoldsMoreThanThePicture",
       [] {
         return rgba_scanlines_with([](std::vector<uint8_t>& d) { d.insert(d.end(), 69, 0); });
       },
       damaged, "PNG: more image data than the picture holds"},
      {"ZlibStreamHoldsOneByteMore",
       [] { return rgba_scanlines_with([](std::vector<uint8_t>& d) { d.push_back(0); }); }, damaged,
       "PNG: more image data than the picture holds"},
      {"GarbageAfterTheZlibStream",
       [] {
         return rgba_with([](png_layout& l) {
           l.image_data.insert(l.image_data.end(), {'j', 'u', 'n', 'k'});
           l.idat_piece = 7;  // spread over several IDAT chunks, the junk in the last
         });
       },
       damaged, "PNG: 4 bytes of image data after the end of the zlib stream"},
      {"NoImageData", [] { return rgba_with([](png_layout& l) { l.image_data.clear(); }); },
       damaged, "PNG: no image data"},
      {"FarMoreCompressedDataThanPixels",
       [] {
         return palette_with([](png_layout& l) {
           l.image_data.insert(l.image_data.end(), size_t{1} << 21, 0);
           l.idat_piece = 1 << 16;
         });
       },
       damaged, "bytes of compressed image data for"},

      // Unfiltering and pixels.
      {"FilterType5",
       [] { return rgba_scanlines_with([](std::vector<uint8_t>& d) { d[2 * (17 * 4 + 1)] = 5; }); },
       damaged, "PNG: unknown filter type 5 in row 2"},
      {"FilterType255InFirstRow",
       [] { return rgba_scanlines_with([](std::vector<uint8_t>& d) { d[0] = 255; }); }, damaged,
       "PNG: unknown filter type 255 in row 0"},
      {"PaletteIndexOutOfRange",
       [] {
         return palette_with([](png_layout& l) {
           l.plte.resize(3 * 3);  // indices 0..2; the picture uses 3 as well
           l.trns.resize(2);
         });
       },
       damaged, "PNG: palette index 3 out of range"},

      // Chunks.
      {"NoPlteInPaletteImage",
       [] {
         return palette_with([](png_layout& l) {
           l.plte.clear();
           l.trns.clear();
         });
       },
       damaged, "PNG: no PLTE chunk in a palette image"},
      {"PlteAfterIdat",
       [] {
         return palette_with([](png_layout& l) {
           l.after_idat.push_back({"PLTE", l.plte});
           l.plte.clear();
           l.trns.clear();
         });
       },
       damaged, "PNG: no PLTE chunk in a palette image"},
      {"PlteNotAMultipleOf3",
       [] {
         return palette_with([](png_layout& l) {
           l.plte.pop_back();
           l.trns.clear();
         });
       },
       damaged, "PNG: PLTE chunk of 11 bytes"},
      {"PlteOf257Entries",
       [] { return rgba_with([](png_layout& l) { l.plte.assign(257 * 3, 7); }); }, damaged,
       "PNG: PLTE chunk of 771 bytes"},
      {"PlteInGreyImage",
       [] {
         png_layout l = layout_of(picture_for(png_grey, 8, 5, 5, false, false));
         l.plte = {1, 2, 3};
         return assemble(l);
       },
       damaged, "PNG: PLTE chunk in a greyscale image"},
      {"TrnsLongerThanPlte",
       [] { return palette_with([](png_layout& l) { l.trns.assign(5, 9); }); }, damaged,
       "PNG: tRNS chunk has 5 entries for a palette of 4"},
      {"TrnsOfWrongSizeForRgb",
       [] {
         png_layout l = layout_of(picture_for(png_rgb, 8, 5, 5, false, true));
         l.trns.pop_back();
         return assemble(l);
       },
       damaged, "PNG: tRNS chunk of 5 bytes in an RGB image"},
      {"TrnsAfterIdat",
       [] {
         png_layout l = layout_of(picture_for(png_grey, 8, 5, 5, false, true));
         l.after_idat.push_back({"tRNS", l.trns});
         l.trns.clear();
         return assemble(l);
       },
       damaged, "PNG: tRNS chunk after the image data"},
      {"UnknownCriticalChunkBeforeIdat",
       [] { return rgba_with([](png_layout& l) {
              l.before_idat.push_back({"CRIt", {1, 2}});
            }); },
       error_code::unsupported_image, "PNG: unknown critical chunk CRIt"},
      {"UnknownCriticalChunkAfterIdat",
       [] { return rgba_with([](png_layout& l) {
              l.after_idat.push_back({"ZZZZ", {}});
            }); },
       error_code::unsupported_image, "PNG: unknown critical chunk ZZZZ"},
      {"IdatsNotConsecutive",
       [] {
         return rgba_with([](png_layout& l) {
           l.after_idat.insert(l.after_idat.begin(), {"IDAT", {}});
           l.after_idat.insert(l.after_idat.begin(), {"tIME", {7, 0xE8, 1, 2, 3, 4, 5}});
         });
       },
       damaged, "PNG: IDAT chunks are not consecutive"},
      {"FirstChunkNotIhdr",
       [] {
         return rgba_with([](png_layout& l) {
           l.ihdr.clear();
           l.before_plte.insert(l.before_plte.begin(), {"gAMA", {0, 0, 0xB1, 0x8F}});
         });
       },
       damaged, "PNG: the first chunk is gAMA, not IHDR"},
      {"SecondIhdr",
       [] { return rgba_with([](png_layout& l) {
              l.before_idat.push_back({"IHDR", l.ihdr});
            }); },
       damaged, "PNG: a second IHDR chunk"},
      {"IhdrTooShort", [] { return rgba_with([](png_layout& l) { l.ihdr.pop_back(); }); }, damaged,
       "PNG: IHDR chunk of 12 bytes"},
      {"RgbAtFourBits",
       [] {
         return rgba_with([](png_layout& l) {
           l.ihdr[8] = 4;
           l.ihdr[9] = 2;
         });
       },
       damaged, "PNG: bit depth 4 is not allowed for colour type 2"},
      {"ColourType5", [] { return rgba_with([](png_layout& l) { l.ihdr[9] = 5; }); }, damaged,
       "PNG: unknown colour type 5"},
      {"CompressionMethod1", [] { return rgba_with([](png_layout& l) { l.ihdr[10] = 1; }); },
       damaged, "PNG: unknown compression method 1"},
      {"FilterMethod1", [] { return rgba_with([](png_layout& l) { l.ihdr[11] = 1; }); }, damaged,
       "PNG: unknown filter method 1"},
      {"InterlaceMethod2", [] { return rgba_with([](png_layout& l) { l.ihdr[12] = 2; }); }, damaged,
       "PNG: unknown interlace method 2"},
      {"ChunkLengthOver2To31",
       [] {
         std::vector<uint8_t> file = assemble(rgba_layout());
         file[chunk_at(file, "tEXt")] = 0x80;
         return file;
       },
       damaged, "PNG: chunk tEXt claims"},
      {"ChunkTypeNotLetters",
       [] { return rgba_with([](png_layout& l) {
              l.before_idat.push_back({"ab1d", {}});
            }); },
       damaged, "PNG: invalid chunk type"},
      {"IendNotEmpty",
       [] {
         std::vector<uint8_t> file = rgba_with([](png_layout& l) { l.iend = false; });
         append_png_chunk(file, "IEND", std::vector<uint8_t>{0});
         return file;
       },
       damaged, "PNG: IEND chunk is not empty"},
  };
}

class PngBroken : public testing::TestWithParam<broken_case> {};

TEST_P(PngBroken, IsRefusedWithATellingDetail) {
  const broken_case& c = GetParam();
  const std::vector<uint8_t> file = c.make();
  rgba_picture picture;
  const error e = decode_image(file, picture);
  EXPECT_EQ(e.code, c.code) << e.detail;
  EXPECT_NE(e.detail.find(c.detail), std::string::npos) << e.detail;
  EXPECT_TRUE(picture.pixels.empty());
  // Inflated as a stream, refused alike: in the same words, but for the
  // faults that the stream meets later, with different words.
  const outcome streamed = decode_streamed(file);
  EXPECT_FALSE(streamed.ok);
  if (!c.streamed_detail) {
    EXPECT_EQ(streamed.detail, e.detail);
  } else {
    EXPECT_NE(streamed.detail.find(c.streamed_detail), std::string::npos) << streamed.detail;
  }
  const outcome theirs = decode_spng(file);
  std::cout << "[ libspng  ] " << c.name << ": "
            << (theirs.ok ? "decodes it" : "refuses it: " + theirs.detail) << "\n";
  RecordProperty("libspng", theirs.ok ? "decodes it" : "refuses it: " + theirs.detail);
}

INSTANTIATE_TEST_SUITE_P(Table, PngBroken, testing::ValuesIn(broken_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace iconmill::test
