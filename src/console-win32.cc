#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "console.h"
#include "image/sys/wide_path.h"

namespace iconmill {

// A console shows wide characters whatever its code page; a pipe or file
// gets UTF-8 bytes, which is what other programs and editors read.
void print_error_line(const std::string& line) {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode)) {
    const std::wstring wide = widen_path(line) + L"\r\n";
    DWORD written = 0;
    WriteConsoleW(h, wide.data(), DWORD(wide.size()), &written, nullptr);
    return;
  }
  static const bool binary = _setmode(_fileno(stderr), _O_BINARY) != -1;  // no "\r\n"
  (void)binary;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace iconmill
