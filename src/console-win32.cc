#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "console.h"
#include "console_pause.h"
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
  // The line and its newline in one write, so that processes sharing a pipe
  // do not split each other's lines.
  const std::string whole = line + '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

namespace {

bool is_console(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

// Wine's ntdll says what it is with a function of its own.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Keys that are only held with another (Shift, Ctrl, Alt, the Windows keys)
// or that toggle a lock do not close the window, as with cmd's "pause".
bool closes_window(const KEY_EVENT_RECORD& key) {
  if (!key.bKeyDown) return false;
  switch (key.wVirtualKeyCode) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return false;
    default:
      return true;
  }
}

// Waits for one key on the console. Ctrl+C is read as a key, not as an
// interrupt, so that it too ends the run with the status of its failures;
// closing the window still goes to the control handler (file_io-win32.cc).
void wait_for_key() {
  const HANDLE in =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  const bool have_mode = GetConsoleMode(in, &mode);
  if (have_mode) SetConsoleMode(in, mode & ~DWORD(ENABLE_PROCESSED_INPUT));
  // Keys pressed while the files were converting are not the answer.
  FlushConsoleInputBuffer(in);
  for (;;) {
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!ReadConsoleInputW(in, &record, 1, &got) || got == 0) break;
    if (record.EventType == KEY_EVENT && closes_window(record.Event.KeyEvent)) break;
  }
  if (have_mode) SetConsoleMode(in, mode);
  CloseHandle(in);
}

}  // namespace

void hold_console_if_alone(const conversion_counts& counts) {
  console_facts facts;
  DWORD ids[2];
  // The count of attached processes even when it exceeds the buffer; 0 when
  // this process has no console.
  facts.console_processes = GetConsoleProcessList(ids, 2);
  facts.input_is_console = is_console(STD_INPUT_HANDLE);
  facts.error_is_console = is_console(STD_ERROR_HANDLE);
  facts.host_terminal = under_wine();
  if (!should_hold_console(facts, counts)) return;
  for (const std::string& line : hold_console_lines(counts)) print_error_line(line);
  wait_for_key();
}

}  // namespace iconmill
