#include <unistd.h>

#include <cerrno>

#include "console.h"

namespace iconmill {

// The line and its newline in one write: processes run side by side
// (xargs -P) share one standard error, and a pipe keeps each write of up to
// PIPE_BUF (4096) bytes whole, so their lines never break into each other.
void print_error_line(const std::string& line) {
  const std::string whole = line + '\n';
  const char* p = whole.data();
  size_t left = whole.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report that reporting failed
    p += n;
    left -= size_t(n);
  }
}

}  // namespace iconmill
