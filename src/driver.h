#pragma once

#include <span>
#include <string>

namespace iconmill {

// Converts each argument in turn to an icon at the argument + ".ico", and
// reports every failure as one line on standard error. Arguments are paths,
// never options. Returns the exit status: 0 when every file converted (or
// there were none), 1 when any failed.
int convert_all(std::span<const std::string> args);

}  // namespace iconmill
