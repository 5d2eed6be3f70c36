/*
 * Decides, from facts about the console and the run's counts, whether to hold the window open, and
 * builds the lines shown before waiting for a key.
 */
#include "console_pause.h"

namespace iconmill {

bool should_hold_console(const console_facts& facts, const conversion_counts& counts) {
  // A run with no files counts as something to show, so a program opened with nothing dropped on
  // it prints how to use it.
  const bool something_to_show = counts.failed > 0 || counts.files == 0;
  return something_to_show && facts.console_processes == 1 && !facts.host_terminal &&
         facts.input_is_console && facts.error_is_console;
}

std::vector<std::string> hold_console_lines(const conversion_counts& counts) {
  if (counts.files == 0) {
    return {
        "iconmill turns pictures into Windows icons.",
        "Drop pictures on iconmill.exe, or use Send To (README.txt says how).",
        "Each picture gets an icon beside it: photo.png gives photo.png.ico.",
        "Press any key to close this window.",
    };
  }
  // One file reads "the file failed"; with 2 failed of 5 the line says "2 of 5 files failed".
  const std::string what = counts.files == 1 ? "the file failed"
                                             : std::to_string(counts.failed) + " of " +
                                                   std::to_string(counts.files) + " files failed";
  return {"iconmill: " + what + "; press any key to close this window"};
}

}  // namespace iconmill
