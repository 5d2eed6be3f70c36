// When a run holds its console window open: only when a file failed and the
// console is this process's own (started from Explorer), never in a terminal
// (Windows' or, under Wine, the Unix one), a script, with redirected input or
// error output, or without a console.

#include "console_pause.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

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

TEST_P(HoldConsole, OnlyWhenAloneOnTheConsoleAndAFileFailed) {
  const hold_case& c = GetParam();
  EXPECT_EQ(should_hold_console(c.facts, c.counts), c.hold);
}

// {processes on the console, input is it, error is it, a terminal that stays}
constexpr console_facts own_console{1, true, true, false};

INSTANTIATE_TEST_SUITE_P(
    Table, HoldConsole,
    ::testing::Values(hold_case{"ExplorerDropOneFailed", own_console, {5, 1}, true},
                      hold_case{"ExplorerDropAllFailed", own_console, {2, 2}, true},
                      hold_case{"ExplorerDropSingleFileFailed", own_console, {1, 1}, true},
                      hold_case{"ExplorerDropAllConverted", own_console, {5, 0}, false},
                      hold_case{"ExplorerNoArguments", own_console, {0, 0}, false},
                      hold_case{"TerminalWithShell", {2, true, true}, {5, 2}, false},
                      hold_case{"ScriptUnderShellAndInterpreter", {3, true, true}, {1, 1}, false},
                      hold_case{"ErrorRedirected", {1, true, false}, {5, 2}, false},
                      hold_case{"InputRedirected", {1, false, true}, {5, 2}, false},
                      hold_case{"BothRedirected", {1, false, false}, {5, 2}, false},
                      hold_case{"NoConsole", {0, false, false}, {5, 2}, false},
                      hold_case{"NoConsoleButHandlesClaimIt", {0, true, true}, {5, 2}, false},
                      hold_case{"UnixTerminalUnderWine", {1, true, true, true}, {5, 2}, false}),
    [](const ::testing::TestParamInfo<hold_case>& c) { return std::string(c.param.name); });

TEST(HoldConsolePrompt, SaysHowManyFailedOfHowManyOnOneLine) {
  EXPECT_EQ(hold_console_prompt({5, 2}),
            "iconmill: 2 of 5 files failed; press any key to close this window");
  EXPECT_EQ(hold_console_prompt({3, 3}),
            "iconmill: 3 of 3 files failed; press any key to close this window");
  EXPECT_EQ(hold_console_prompt({1, 1}),
            "iconmill: the file failed; press any key to close this window");
}

}  // namespace
}  // namespace iconmill
