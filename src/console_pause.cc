#include "console_pause.h"

namespace iconmill {

bool should_hold_console(const console_facts& facts, const conversion_counts& counts) {
  return counts.failed > 0 && facts.console_processes == 1 && !facts.host_terminal &&
         facts.input_is_console && facts.error_is_console;
}

std::string hold_console_prompt(const conversion_counts& counts) {
  const std::string what = counts.files == 1 ? "the file failed"
                                             : std::to_string(counts.failed) + " of " +
                                                   std::to_string(counts.files) + " files failed";
  return "iconmill: " + what + "; press any key to close this window";
}

}  // namespace iconmill
