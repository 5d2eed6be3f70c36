#include <cstdio>

#include "console.h"

namespace iconmill {

void print_error_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace iconmill
