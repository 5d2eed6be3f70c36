// When a run holds its console window open: only when a file failed or no
// file was given, and the console is this process's own (started from
// Explorer), never in a terminal (Windows' or, under Wine, the Unix one), a
// script, with redirected input or error output, or without a console.

#include "console_pause.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace iconmill {
namespace {

struct hold_case {
  const char* name;
  console_facts facts;
  conversion_counts counts;
  bool hold;
};

void PrintTo(const hold_case& c, std::ostream* os) { *os << c.name; }

class HoldConsole : public ::testing::TestWithParam<hold_case> {};

TEST_P(HoldConsole, OnlyWhenAloneOnTheConsoleAndAFileFailedOrNoneWasGiven) {
  const hold_case& c = GetParam();
  EXPECT_EQ(should_hold_console(c.facts, c.counts), c.hold);
}

// {processes on the console, input is it, error is it, a terminal that stays}
constexpr console_facts own_console{1, true, true, false};

INSTANTIATE_TEST_SUITE_P(
    Table, HoldConsole,
    ::testing::Values(
        hold_case{"ExplorerDropOneFailed", own_console, {5, 1}, true},
        hold_case{"ExplorerDropAllFailed", own_console, {2, 2}, true},
        hold_case{"ExplorerDropSingleFileFailed", own_console, {1, 1}, true},
        hold_case{"ExplorerDropAllConverted", own_console, {5, 0}, false},
        hold_case{"ExplorerNoArguments", own_console, {0, 0}, true},
        hold_case{"TerminalWithShell", {2, true, true}, {5, 2}, false},
        hold_case{"TerminalWithShellNoArguments", {2, true, true}, {0, 0}, false},
        hold_case{"ScriptUnderShellAndInterpreter", {3, true, true}, {1, 1}, false},
        hold_case{"ScriptNoArguments", {3, true, true}, {0, 0}, false},
        hold_case{"ErrorRedirected", {1, true, false}, {5, 2}, false},
        hold_case{"ErrorRedirectedNoArguments", {1, true, false}, {0, 0}, false},
        hold_case{"InputRedirected", {1, false, true}, {5, 2}, false},
        hold_case{"InputRedirectedNoArguments", {1, false, true}, {0, 0}, false},
        hold_case{"BothRedirected", {1, false, false}, {5, 2}, false},
        hold_case{"NoConsole", {0, false, false}, {5, 2}, false},
        hold_case{"NoConsoleNoArguments", {0, false, false}, {0, 0}, false},
        hold_case{"NoConsoleButHandlesClaimIt", {0, true, true}, {5, 2}, false},
        hold_case{"UnixTerminalUnderWine", {1, true, true, true}, {5, 2}, false},
        hold_case{"UnixTerminalUnderWineNoArguments", {1, true, true, true}, {0, 0}, false}),
    [](const ::testing::TestParamInfo<hold_case>& c) { return std::string(c.param.name); });

TEST(HoldConsoleLines, AFailedRunSaysHowManyFailedOfHowManyOnOneLine) {
  using lines = std::vector<std::string>;
  EXPECT_EQ(hold_console_lines({5, 2}),
            lines{"iconmill: 2 of 5 files failed; press any key to close this window"});
  EXPECT_EQ(hold_console_lines({3, 3}),
            lines{"iconmill: 3 of 3 files failed; press any key to close this window"});
  EXPECT_EQ(hold_console_lines({1, 1}),
            lines{"iconmill: the file failed; press any key to close this window"});
}

// Opened with nothing dropped on it, the program says how it is used in a
// few lines that a console 80 columns wide shows unbroken (a line of exactly
// 80 leaves a blank one after it), then asks for the key it waits for.
TEST(HoldConsoleLines, ARunWithoutFilesSaysHowToUseItInAFewShortLines) {
  const std::vector<std::string> lines = hold_console_lines({0, 0});
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 5u);
  for (const std::string& line : lines) EXPECT_LT(line.size(), 80u) << line;
  const auto says = [&](const char* what) {
    for (const std::string& line : lines) {
      if (line.find(what) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(says("Drop")) << "dropping files on it";
  EXPECT_TRUE(says("Send To"));
  EXPECT_TRUE(says(".ico")) << "what a picture becomes";
  EXPECT_TRUE(lines.back().find("ress any key") != std::string::npos) << lines.back();
}

}  // namespace
}  // namespace iconmill
