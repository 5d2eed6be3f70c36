#pragma once
// Whether to hold the console window open at the end of a run. A program
// started from Explorer (a file dropped on it, Send To, or a double click on
// it) gets a console of its own that closes the moment it ends, taking what
// it printed with it; in a terminal, a script or with its output redirected,
// waiting would only hang whoever runs it. The decision is a function of
// plain facts so that it is the same code on every system and tested as
// such; console-win32.cc gathers the facts and waits.

#include <cstddef>
#include <string>
#include <vector>

#include "driver.h"

namespace iconmill {

struct console_facts {
  // Processes attached to this process's console, this one included (what
  // GetConsoleProcessList counts); 0 when there is no console.
  std::size_t console_processes = 0;
  // Whether standard input and standard error are that console (not a file,
  // a pipe or NUL).
  bool input_is_console = false;
  bool error_is_console = false;
  // Whether the console is a terminal of the system underneath, which stays
  // open after the run: Wine gives a program started from a Unix shell that
  // shell's terminal as a console of one process.
  bool host_terminal = false;
};

// True when the run has something to show and nobody else will show it: a
// file failed, or there were no files at all (the program was opened with
// nothing dropped on it, and says how it is used); no other process (a
// shell, a script's interpreter) shares the console; the console is not a
// terminal that outlives the run; and both the key and the lines shown go
// through it.
bool should_hold_console(const console_facts& facts, const conversion_counts& counts);

// The lines shown before waiting, the last of them asking for a key: for a
// failed run one, such as "iconmill: 2 of 5 files failed; press any key to
// close this window"; for a run without files a few that say what the
// program does and how to give it pictures, each short enough for a console
// 80 columns wide.
std::vector<std::string> hold_console_lines(const conversion_counts& counts);

#ifdef _WIN32
// When should_hold_console() says so for this process, shows
// hold_console_lines() on standard error and waits for a key
// (console-win32.cc).
void hold_console_if_alone(const conversion_counts& counts);
#endif

}  // namespace iconmill
