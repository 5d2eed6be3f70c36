#pragma once
// Standard error, the only output the tool has. console-posix.cc writes bytes
// as they are; console-win32.cc writes wide characters to a console and UTF-8
// elsewhere.

#include <string>

namespace iconmill {

// Writes `line` (UTF-8, no newline) and a newline to standard error.
void print_error_line(const std::string& line);

}  // namespace iconmill
