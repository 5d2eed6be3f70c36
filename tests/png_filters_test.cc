// PNG's row filters: the plain routines against the five filters as the PNG
// format defines them, written out here byte by byte, and each SSE2 routine
// against its plain twin, byte for byte. The plain twins are what builds
// without SSE2 run, so a difference would make icons depend on the processor.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "image/png/filters.h"
#include "image/png/paeth.h"

namespace {

using namespace iconmill;
using bytes = std::vector<uint8_t>;

// What filter `type` adds to a byte, from the bytes to its left (a), above
// (b) and above left (c): the PNG format's definitions.
int predicted(int type, int a, int b, int c) {
  switch (type) {
    case 1:
      return a;
    case 2:
      return b;
    case 3:
      return (a + b) / 2;
    case 4: {
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      if (pa <= pb && pa <= pc) return a;
      return pb <= pc ? b : c;
    }
    default:
      return 0;
  }
}

// The bytes of a row filtered with `type`, restored against `prev`.
bytes unfiltered_reference(int type, const bytes& filtered, const bytes& prev, size_t step) {
  bytes row(filtered.size());
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= step ? row[i - step] : 0;
    const int c = i >= step ? prev[i - step] : 0;
    row[i] = uint8_t(filtered[i] + predicted(type, a, prev[i], c));
  }
  return row;
}

bytes filtered_reference(int type, const bytes& row, const bytes& prev, size_t step) {
  bytes filtered(row.size());
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= step ? row[i - step] : 0;
    const int c = i >= step ? prev[i - step] : 0;
    filtered[i] = uint8_t(row[i] - predicted(type, a, prev[i], c));
  }
  return filtered;
}

bytes random_bytes(std::mt19937& rng, size_t n) {
  bytes out(n);
  for (uint8_t& v : out) v = uint8_t(rng());
  return out;
}

// Rows of whole pixels of `step` bytes, from one pixel up to 72 bytes: short
// rows and every length modulo a 16-byte vector.
std::vector<size_t> row_lengths(unsigned step) {
  std::vector<size_t> lengths;
  for (size_t n = step; n <= 72; n += step) lengths.push_back(n);
  return lengths;
}

// Every filter step of the decoder: 1 for depths under 8 bits, then bytes
// per pixel, 8-bit grey to 16-bit RGBA.
class PngUnfilter : public ::testing::TestWithParam<unsigned> {};

TEST_P(PngUnfilter, PlainRowsMatchTheDefinitions) {
  const unsigned step = GetParam();
  std::mt19937 rng(step);
  const png::unfilter_fn unfilter = png::unfilter_row_plain_for(step);
  for (int type = 0; type <= 4; ++type) {
    for (const size_t n : row_lengths(step)) {
      const bytes filtered = random_bytes(rng, n), prev = random_bytes(rng, n);
      bytes row = filtered;
      ASSERT_TRUE(unfilter(uint8_t(type), row.data(), prev.data(), n));
      EXPECT_EQ(row, unfiltered_reference(type, filtered, prev, step))
          << "type " << type << ", " << n << " bytes";
    }
  }
}

TEST_P(PngUnfilter, UnknownFilterTypesAreRefused) {
  const unsigned step = GetParam();
  const bytes prev(step, 0);
  for (const int type : {5, 128, 255}) {
    bytes row(step, 1);
    EXPECT_FALSE(png::unfilter_row_plain_for(step)(uint8_t(type), row.data(), prev.data(), step))
        << "type " << type;
#if defined(__SSE2__)
    EXPECT_FALSE(png::unfilter_row_sse2_for(step)(uint8_t(type), row.data(), prev.data(), step))
        << "type " << type;
    // A pair with such a row is left to the single-row routine, which says so.
    for (int other = 0; other <= 4; ++other) {
      EXPECT_EQ(png::unfilter_two_rows_sse2_for(step, uint8_t(type), uint8_t(other)), nullptr);
      EXPECT_EQ(png::unfilter_two_rows_sse2_for(step, uint8_t(other), uint8_t(type)), nullptr);
    }
#endif
  }
}

TEST_P(PngUnfilter, Sse2RowsMatchPlain) {
#if defined(__SSE2__)
  const unsigned step = GetParam();
  std::mt19937 rng(100 + step);
  for (int type = 0; type <= 4; ++type) {
    for (const size_t n : row_lengths(step)) {
      const bytes filtered = random_bytes(rng, n), prev = random_bytes(rng, n);
      bytes plain = filtered, sse2 = filtered;
      ASSERT_TRUE(png::unfilter_row_plain_for(step)(uint8_t(type), plain.data(), prev.data(), n));
      ASSERT_TRUE(png::unfilter_row_sse2_for(step)(uint8_t(type), sse2.data(), prev.data(), n));
      EXPECT_EQ(sse2, plain) << "type " << type << ", " << n << " bytes";
    }
  }
#else
  GTEST_SKIP() << "no SSE2 on this processor";
#endif
}

// The second row unfiltered against the first as it is being restored: a
// routine that read the first row's filtered bytes would differ.
TEST_P(PngUnfilter, Sse2TwoRowsAtOnceMatchPlainRowByRow) {
#if defined(__SSE2__)
  const unsigned step = GetParam();
  std::mt19937 rng(200 + step);
  const png::unfilter_fn plain = png::unfilter_row_plain_for(step);
  int pairs_taken_together = 0;
  for (int f0 = 0; f0 <= 4; ++f0) {
    for (int f1 = 0; f1 <= 4; ++f1) {
      const png::unfilter_two_fn two =
          png::unfilter_two_rows_sse2_for(step, uint8_t(f0), uint8_t(f1));
      if (!two) continue;
      ++pairs_taken_together;
      for (const size_t n : row_lengths(step)) {
        const bytes filtered0 = random_bytes(rng, n), filtered1 = random_bytes(rng, n);
        const bytes prev = random_bytes(rng, n);
        bytes plain0 = filtered0, plain1 = filtered1;
        ASSERT_TRUE(plain(uint8_t(f0), plain0.data(), prev.data(), n));
        ASSERT_TRUE(plain(uint8_t(f1), plain1.data(), plain0.data(), n));
        const bytes reference0 = unfiltered_reference(f0, filtered0, prev, step);
        EXPECT_EQ(plain0, reference0);
        EXPECT_EQ(plain1, unfiltered_reference(f1, filtered1, reference0, step));
        bytes sse2_0 = filtered0, sse2_1 = filtered1;
        two(sse2_0.data(), sse2_1.data(), prev.data(), n);
        EXPECT_EQ(sse2_0, plain0) << "types " << f0 << " " << f1 << ", " << n << " bytes";
        EXPECT_EQ(sse2_1, plain1) << "types " << f0 << " " << f1 << ", " << n << " bytes";
      }
    }
  }
  // Sub, Average and Paeth of 3- and 4-byte pixels go in pairs; the rest
  // vectorise row by row.
  EXPECT_EQ(pairs_taken_together, step == 3 || step == 4 ? 9 : 0);
#else
  GTEST_SKIP() << "no SSE2 on this processor";
#endif
}

#if defined(__SSE2__)  // the multi-row twins are built on x86-64 only
// Bytes around the values where Paeth's and Average's choices turn and
// where sums wrap, in short runs, or noise.
bytes edge_bytes(std::mt19937& rng, size_t n, bool noise) {
  static const uint8_t edges[] = {0, 1, 2, 126, 127, 128, 129, 253, 254, 255};
  bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    if (noise) {
      out[i] = uint8_t(rng());
    } else if (i >= 4 && rng() % 3 == 0) {
      out[i] = out[i - 4];
    } else {
      out[i] = edges[rng() % std::size(edges)];
    }
  }
  return out;
}

// A pass of rows of `n` bytes, each after its filter byte from `types`,
// with `guard` bytes after it that no routine may touch.
constexpr size_t guard = 64;

bytes pass_of(std::mt19937& rng, const bytes& types, size_t n, bool noise) {
  bytes pass;
  for (const uint8_t type : types) {
    pass.push_back(type);
    const bytes row = edge_bytes(rng, n, noise);
    pass.insert(pass.end(), row.begin(), row.end());
  }
  pass.insert(pass.end(), guard, 0xA5);
  return pass;
}

// The plain routines row by row over a pass: how many rows they took
// before one of an unknown type.
size_t unfilter_pass_plain(bytes& pass, size_t rows, const bytes& prev, size_t n, unsigned step) {
  const uint8_t* above = prev.data();
  for (size_t y = 0; y < rows; ++y) {
    uint8_t* data = pass.data() + y * (n + 1);
    if (png::unfilter_next_rows_plain(data, rows - y, above, n, step) != 1) return y;
    above = data + 1;
  }
  return rows;
}
#endif

TEST(PngUnfilterSse2, PaethOnBytesMatchesThePredictorForEveryNeighbourhood) {
#if defined(__SSE2__)
  alignas(16) uint8_t cs[256], out[16];
  for (int c = 0; c < 256; ++c) cs[c] = uint8_t(c);
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c0 = 0; c0 < 256; c0 += 16) {
        const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(cs + c0));
        _mm_store_si128(
            reinterpret_cast<__m128i*>(out),
            png::paeth_predictor_bytes(_mm_set1_epi8(char(a)), _mm_set1_epi8(char(b)), c));
        for (int k = 0; k < 16; ++k) {
          ASSERT_EQ(out[k], png::paeth_predictor(a, b, c0 + k))
              << "a " << a << ", b " << b << ", c " << c0 + k;
        }
      }
    }
  }
#else
  GTEST_SKIP() << "no SSE2 on this processor";
#endif
}

// Runs of Average and Paeth rows of 4-byte pixels, 3 to 8 at once, against
// the plain routine row by row: every width from 1 to 40 pixels (rows
// shorter than the run, every position of the wavefront's whole-vector part
// and its ends) and wider ones, noise and edge values, under zeros or a row.
// Nothing outside the rows' bytes changes: not their filter bytes, nor the
// bytes after the last.
TEST(PngUnfilterSse2, RunsOfOneFilterMatchPlainRowByRow) {
#if defined(__SSE2__)
  std::mt19937 rng(300);
  std::vector<size_t> widths;
  for (size_t w = 1; w <= 40; ++w) widths.push_back(w);
  widths.insert(widths.end(), {63, 64, 65, 256, 1027});
  for (const uint8_t type : {uint8_t{3}, uint8_t{4}}) {
    for (unsigned count = png::min_run; count <= png::max_run; ++count) {
      const png::unfilter_rows_fn run = png::unfilter_rows_sse2_for(4, type, count);
      ASSERT_NE(run, nullptr);
      for (const size_t w : widths) {
        for (const bool noise : {true, false}) {
          const size_t n = 4 * w;
          const bytes prev = w % 3 == 0 ? bytes(n, 0) : edge_bytes(rng, n, noise);
          const bytes filtered = pass_of(rng, bytes(count, type), n, noise);
          bytes plain = filtered, sse2 = filtered;
          ASSERT_EQ(unfilter_pass_plain(plain, count, prev, n, 4), count);
          run(sse2.data() + 1, prev.data(), n);
          EXPECT_EQ(sse2, plain) << "type " << int(type) << ", " << count << " rows of " << w
                                 << " pixels, " << (noise ? "noise" : "edge values");
        }
      }
    }
  }
  // Sub and Up need no wavefront, nor other steps; pairs go as pairs.
  for (const uint8_t type : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{5}}) {
    EXPECT_EQ(png::unfilter_rows_sse2_for(4, type, 4), nullptr) << "type " << int(type);
  }
  for (const unsigned count : {0u, 1u, 2u, png::max_run + 1}) {
    EXPECT_EQ(png::unfilter_rows_sse2_for(4, 4, count), nullptr) << count << " rows";
  }
  for (const unsigned step : {1u, 2u, 3u, 6u, 8u}) {
    EXPECT_EQ(png::unfilter_rows_sse2_for(step, 4, 4), nullptr) << "step " << step;
  }
#else
  GTEST_SKIP() << "no SSE2 on this processor";
#endif
}

// Whole passes of mixed filter types, in runs of every length and alone,
// through the SSE2 routines as the decoder calls them (runs of 3 to 8,
// pairs, single rows) against the plain ones row by row; with a row of an
// unknown type, both stop at it.
TEST_P(PngUnfilter, Sse2PassesMatchPlainRowByRow) {
#if defined(__SSE2__)
  const unsigned step = GetParam();
  std::mt19937 rng(400 + step);
  for (int trial = 0; trial < 300; ++trial) {
    const size_t rows = 1 + rng() % 24;
    bytes types;
    while (types.size() < rows) {
      const uint8_t type = uint8_t(rng() % 5);
      const size_t run = 1 + rng() % 10;
      for (size_t k = 0; k < run && types.size() < rows; ++k) types.push_back(type);
    }
    const bool unknown = trial % 5 == 4;
    if (unknown) types[rng() % rows] = uint8_t(5 + rng() % 251);
    const size_t n = step * (1 + rng() % 40);
    const bool noise = trial % 2 == 0;
    const bytes prev = trial % 3 == 0 ? bytes(n, 0) : edge_bytes(rng, n, noise);
    const bytes filtered = pass_of(rng, types, n, noise);
    bytes plain = filtered, sse2 = filtered;
    const size_t plain_rows = unfilter_pass_plain(plain, rows, prev, n, step);
    size_t sse2_rows = 0;
    const uint8_t* above = prev.data();
    while (sse2_rows < rows) {
      uint8_t* data = sse2.data() + sse2_rows * (n + 1);
      const size_t done = png::unfilter_next_rows_sse2(data, rows - sse2_rows, above, n, step);
      if (done == 0) break;
      sse2_rows += done;
      above = data + (done - 1) * (n + 1) + 1;
    }
    EXPECT_EQ(sse2_rows, plain_rows);
    EXPECT_EQ(sse2, plain) << rows << " rows of " << n << " bytes, trial " << trial;
    if (unknown) {
      EXPECT_LT(plain_rows, rows);
    }
  }
#else
  GTEST_SKIP() << "no SSE2 on this processor";
#endif
}

INSTANTIATE_TEST_SUITE_P(Steps, PngUnfilter, ::testing::Values(1u, 2u, 3u, 4u, 6u, 8u),
                         [](const ::testing::TestParamInfo<unsigned>& param) {
                           return "step" + std::to_string(param.param);
                         });

// The encoder's RGBA8 rows, each with the row above: noise; rows that one
// filter turns into small residuals, so that each filter gets chosen; flat
// rows where filters tie; first rows, against zeros. Widths 1 to 40 pixels
// (every length modulo 16 bytes) and the 256 px of the icon's PNG entry.
std::vector<std::pair<bytes, bytes>> encoder_rows() {
  std::mt19937 rng(7);
  std::vector<std::pair<bytes, bytes>> rows;
  std::vector<size_t> widths;
  for (size_t w = 1; w <= 40; ++w) widths.push_back(w);
  widths.push_back(256);
  for (const size_t w : widths) {
    const size_t n = w * 4;
    const bytes prev = random_bytes(rng, n);
    rows.emplace_back(random_bytes(rng, n), prev);
    rows.emplace_back(random_bytes(rng, n), bytes(n, 0));
    for (int f = 0; f <= 4; ++f) {
      bytes residuals(n);
      for (uint8_t& v : residuals) v = uint8_t(rng() % 5 - 2);
      rows.emplace_back(unfiltered_reference(f, residuals, prev, 4), prev);
    }
    rows.emplace_back(bytes(n, 0), bytes(n, 0));
    rows.emplace_back(bytes(n, 200), bytes(n, 200));
  }
  return rows;
}

// The filter with the smallest sum of the bytes' magnitudes read as signed,
// the first of those that tie.
int cheapest_reference(const bytes& row, const bytes& prev) {
  int best = 0;
  uint64_t best_cost = UINT64_MAX;
  for (int type = 0; type <= 4; ++type) {
    uint64_t cost = 0;
    for (const uint8_t v : filtered_reference(type, row, prev, 4)) cost += std::abs(int(int8_t(v)));
    if (cost < best_cost) {
      best = type;
      best_cost = cost;
    }
  }
  return best;
}

TEST(PngFilterChoice, PlainRowsMatchTheDefinitions) {
  int chosen[5] = {};
  for (const auto& [row, prev] : encoder_rows()) {
    const size_t n = row.size();
    bytes out(n + 1);
    png::filter_row_plain(row.data(), prev.data(), n, out.data());
    ASSERT_LE(out[0], 4);
    ++chosen[out[0]];
    EXPECT_EQ(out[0], cheapest_reference(row, prev)) << n << " bytes";
    EXPECT_EQ(bytes(out.begin() + 1, out.end()), filtered_reference(out[0], row, prev, 4))
        << "type " << int(out[0]) << ", " << n << " bytes";
  }
  for (int type = 0; type <= 4; ++type) EXPECT_GT(chosen[type], 0) << "type " << type;
}

TEST(PngFilterChoice, Sse2MatchesPlain) {
#if defined(__SSE2__)
  for (const auto& [row, prev] : encoder_rows()) {
    const size_t n = row.size();
    bytes plain(n + 1), sse2(n + 1);
    png::filter_row_plain(row.data(), prev.data(), n, plain.data());
    png::filter_row_sse2(row.data(), prev.data(), n, sse2.data());
    EXPECT_EQ(int(sse2[0]), int(plain[0])) << n << " bytes";
    EXPECT_EQ(sse2, plain) << n << " bytes";
  }
#else
  GTEST_SKIP() << "no SSE2 on this processor";
#endif
}

}  // namespace
