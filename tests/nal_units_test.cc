// Length-prefixed NAL units pushed in pieces cut anywhere: the units handed
// on are those of the whole stream read at once, in order; a stream that
// ends inside a unit or its length is cut short; a refused unit stops it.

#include "image/yuv/nal_units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace iconmill::test {
namespace {

using bytes = std::vector<uint8_t>;

// Units of these sizes, each after its length, with contents that tell
// them apart.
bytes stream_of(const std::vector<uint32_t>& sizes) {
  bytes out;
  uint8_t next = 1;
  for (const uint32_t size : sizes) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(size >> shift));
    for (uint32_t i = 0; i < size; ++i) out.push_back(next++);
  }
  return out;
}

// What a whole stream holds, read in one buffer: the units and whether it
// is cut short.
struct reading {
  std::vector<bytes> units;
  bool cut_short = false;
  bool operator==(const reading&) const = default;
};

reading read_whole(const bytes& s) {
  reading r;
  size_t at = 0;
  while (at < s.size()) {
    if (s.size() - at < 4) return r.cut_short = true, r;
    const uint32_t size =
        uint32_t(s[at]) << 24 | uint32_t(s[at + 1]) << 16 | uint32_t(s[at + 2]) << 8 | s[at + 3];
    if (size > s.size() - at - 4) return r.cut_short = true, r;
    r.units.emplace_back(s.begin() + ptrdiff_t(at + 4), s.begin() + ptrdiff_t(at + 4 + size));
    at += 4 + size;
  }
  return r;
}

// The stream pushed in pieces that end at `cuts` (ascending offsets).
reading read_in_pieces(const bytes& s, const std::vector<size_t>& cuts) {
  nal_units units;
  reading r;
  const auto take = [&](std::span<const uint8_t> unit) {
    r.units.emplace_back(unit.begin(), unit.end());
    return true;
  };
  size_t from = 0;
  for (const size_t cut : cuts) {
    units.push(std::span(s).subspan(from, cut - from), take);
    from = cut;
  }
  units.push(std::span(s).subspan(from), take);
  r.cut_short = units.cut_short();
  return r;
}

struct stream_case {
  const char* name;
  bytes stream;
};

std::vector<stream_case> stream_cases() {
  bytes ends_in_length = stream_of({5, 2});
  ends_in_length.insert(ends_in_length.end(), {0, 0});
  bytes ends_in_unit = stream_of({3, 9});
  ends_in_unit.resize(ends_in_unit.size() - 4);
  return {
      {"Empty", {}},
      {"OneUnit", stream_of({7})},
      {"EmptyUnitsAmongOthers", stream_of({0, 1, 0, 3, 0})},
      {"OddSizes", stream_of({1, 3, 5, 2, 17, 4, 1})},
      {"OneLongUnit", stream_of({300})},
      {"EndsInsideALength", ends_in_length},
      {"EndsInsideAUnit", ends_in_unit},
      {"ALengthPastTheEnd", {0, 0, 0, 9, 1, 2}},
  };
}

class NalUnits : public testing::TestWithParam<stream_case> {};

TEST_P(NalUnits, PiecesCutAnywhereGiveTheWholeStreamsUnits) {
  const bytes& s = GetParam().stream;
  const reading whole = read_whole(s);
  EXPECT_EQ(read_in_pieces(s, {}), whole) << "pushed whole";
  // Every place for one cut, and for two (empty pieces too).
  for (size_t a = 0; a <= s.size(); ++a) {
    EXPECT_EQ(read_in_pieces(s, {a}), whole) << "cut at " << a;
    for (size_t b = a; b <= s.size() && b < a + 9; ++b) {
      EXPECT_EQ(read_in_pieces(s, {a, b}), whole) << "cut at " << a << " and " << b;
    }
  }
  std::vector<size_t> every_byte;
  for (size_t i = 1; i < s.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(read_in_pieces(s, every_byte), whole) << "a byte at a time";
}

INSTANTIATE_TEST_SUITE_P(Table, NalUnits, testing::ValuesIn(stream_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(NalUnitsRefused, AUnitRefusedStopsTheStreamWhereverItsPiecesEnd) {
  const bytes s = stream_of({2, 4, 1, 3});
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    nal_units units;
    std::vector<size_t> seen;
    const auto take = [&](std::span<const uint8_t> unit) {
      seen.push_back(unit.size());
      return unit.size() != 4;  // the second unit is refused
    };
    units.push(std::span(s).first(cut), take);
    units.push(std::span(s).subspan(cut), take);
    units.push(std::span(s), take);  // nothing after the refusal is taken
    EXPECT_EQ(seen, (std::vector<size_t>{2, 4})) << "cut at " << cut;
    EXPECT_TRUE(units.stopped());
    EXPECT_FALSE(units.cut_short());
  }
}

}  // namespace
}  // namespace iconmill::test
