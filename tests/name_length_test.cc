// Windows' limits on the length of a name, which Windows itself seldom names
// in its errors: a component over 255 UTF-16 code units (Wine: 255 bytes of
// UTF-8), and without long-path support a whole path of MAX_PATH (260) or
// more, unless it begins "\\?\".

#include "image/sys/name_length.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace iconmill {
namespace {

std::string times(std::size_t n, const std::string& piece) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::string dir = "C:\\Users\\me\\Pictures\\";
const std::string e_acute = "\xc3\xa9";             // U+00E9: one unit, two bytes
const std::string emoji = "\xf0\x9f\x98\x80";       // U+1F600: two units, four bytes
const std::string lone_surrogate = "\xed\xa0\x80";  // WTF-8 U+D800: one unit

constexpr name_limits windows_without_long_paths{false, true};
constexpr name_limits windows_with_long_paths{false, false};
constexpr name_limits wine{true, false};

struct length_case {
  const char* name;
  std::string path;
  name_limits limits;
  bool too_long;
};

void PrintTo(const length_case& c, std::ostream* os) { *os << c.name; }

class NameTooLong : public ::testing::TestWithParam<length_case> {};

TEST_P(NameTooLong, ByWindowsRules) {
  const length_case& c = GetParam();
  EXPECT_EQ(name_too_long(c.path, c.limits), c.too_long);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameTooLong,
    ::testing::Values(
        length_case{"ShortName", dir + "photo.png.ico", windows_without_long_paths, false},
        length_case{"Component255", dir + times(255, "a"), windows_with_long_paths, false},
        length_case{"Component256", dir + times(256, "a"), windows_with_long_paths, true},
        length_case{"LastComponentAfterSlash", "C:/a/" + times(256, "a"), windows_with_long_paths,
                    true},
        length_case{"MiddleComponent", dir + times(256, "a") + "\\x.png.ico",
                    windows_with_long_paths, true},
        // Counted in UTF-16 units, not bytes: 255 of them in 510 bytes fit.
        length_case{"Component255TwoByteCharacters", dir + times(255, e_acute),
                    windows_with_long_paths, false},
        length_case{"Component127Emoji", dir + times(127, emoji) + "a", windows_with_long_paths,
                    false},
        length_case{"Component128Emoji", dir + times(128, emoji), windows_with_long_paths, true},
        length_case{"Component255LoneSurrogates", dir + times(255, lone_surrogate),
                    windows_with_long_paths, false},
        // Wine's names live on a Unix file system, which counts bytes.
        length_case{"Component128TwoByteCharactersUnderWine", dir + times(128, e_acute), wine,
                    true},
        length_case{"Component127TwoByteCharactersUnderWine", dir + times(127, e_acute) + "a", wine,
                    false},
        // "C:\", two components of 126 and their separators: 257 units.
        length_case{"Whole259", "C:\\" + times(2, times(126, "a") + "\\") + "ab",
                    windows_without_long_paths, false},
        length_case{"Whole260", "C:\\" + times(2, times(126, "a") + "\\") + "abc",
                    windows_without_long_paths, true},
        length_case{"Whole260InUnitsNotBytes",
                    "C:\\" + times(2, times(126, e_acute) + "\\") + "abc",
                    windows_without_long_paths, true},
        length_case{"Whole259InUnitsNotBytes", "C:\\" + times(2, times(126, e_acute) + "\\") + "ab",
                    windows_without_long_paths, false},
        length_case{"WholeLongWithLongPaths", "C:\\" + times(20, times(200, "a") + "\\") + "x",
                    windows_with_long_paths, false},
        length_case{"WholeLongUnderWine", "Z:\\" + times(20, times(200, "a") + "\\") + "x", wine,
                    false},
        length_case{"WholeLongVerbatim", "\\\\?\\C:\\" + times(20, times(200, "a") + "\\") + "x",
                    windows_without_long_paths, false},
        length_case{"VerbatimStillHasTheComponentLimit", "\\\\?\\C:\\" + times(256, "a"),
                    windows_without_long_paths, true}),
    [](const ::testing::TestParamInfo<length_case>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace iconmill
