#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace iconmill {

// How a run went: the arguments taken and how many of them failed.
struct conversion_counts {
  std::size_t files = 0;
  std::size_t failed = 0;
};

// Converts each argument in turn to an icon at the argument + ".ico", and
// reports every failure as one line on standard error. Arguments are paths,
// never options; the line of one that looks like an option ("-h", "--help")
// and names no file says so.
conversion_counts convert_all(std::span<const std::string> args);

// The exit status of a run: 0 when every file converted (or there were
// none), 1 when any failed.
inline int exit_status(const conversion_counts& counts) { return counts.failed == 0 ? 0 : 1; }

}  // namespace iconmill
