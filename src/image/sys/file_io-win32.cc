#include <windows.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include "image/limits.h"
#include "image/sys/file_io.h"
#include "image/sys/name_length.h"
#include "image/sys/wide_path.h"

namespace iconmill {

std::string system_text(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "Permission denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    case ERROR_FILENAME_EXCED_RANGE:
      return "File name too long";
    case ERROR_WRITE_PROTECT:
      return "Read-only file system";
    case ERROR_DIRECTORY:
      return "Not a directory";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n ? std::wstring(text, n) : L"";
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return (message.empty() ? std::string("system error") : narrow_path(message)) + " (error " +
         std::to_string(code) + ")";
}

namespace {

// This system's limits on names (name_length.h). Windows 10 1607 and later
// say with RtlAreLongPathsEnabled whether both the LongPathsEnabled policy and
// our manifest's longPathAware let a path be longer than MAX_PATH; older
// systems have no such function and no long paths. Wine, known by its
// wine_get_version, has the Unix file system's limit on a component's bytes
// and none on the whole path.
name_limits host_name_limits() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return {};
  if (GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    return {.component_in_utf8_bytes = true, .whole_path_limited = false};
  }
  using query = BOOLEAN(WINAPI*)();
  // Through void (*)(), which stands for any function type, as FARPROC does not.
  const auto long_paths_enabled = reinterpret_cast<query>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlAreLongPathsEnabled")));
  return {.component_in_utf8_bytes = false,
          .whole_path_limited = !(long_paths_enabled && long_paths_enabled())};
}

// The words for a failure to open or create `path`: system_text()'s, but
// "File name too long" for a file or path not found, or a name called
// invalid, when the name breaks Windows' limits (which Windows seldom says
// itself, see name_length.h).
std::string path_failure_text(DWORD code, const std::wstring& path) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME) {
    // The limit on the whole path is on the absolute one.
    std::wstring full(GetFullPathNameW(path.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD n =
        full.empty() ? 0 : GetFullPathNameW(path.c_str(), DWORD(full.size()), full.data(), nullptr);
    full.resize(n < full.size() ? n : 0);
    if (name_too_long(narrow_path(full.empty() ? path : full), host_name_limits())) {
      return system_text(ERROR_FILENAME_EXCED_RANGE);
    }
  }
  return system_text(code);
}

class handle_closer {
 public:
  explicit handle_closer(HANDLE h) : h_(h) {}
  ~handle_closer() { close(); }
  handle_closer(const handle_closer&) = delete;
  handle_closer& operator=(const handle_closer&) = delete;
  // Closes now; returns GetLastError() on failure, 0 on success.
  DWORD close() {
    if (h_ == INVALID_HANDLE_VALUE) return 0;
    const BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok ? 0 : GetLastError();
  }

 private:
  HANDLE h_;
};

// The temporary file being written, for the console control handler, which
// Windows runs on a thread of its own. Both sides hold `pending_lock` while
// they touch the name or the file's existence, and the handler never lets it
// go: once it has deleted the file, the process ends without another rename.
SRWLOCK pending_lock = SRWLOCK_INIT;  // needs no set-up, whoever writes first
std::wstring* pending_temp = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  AcquireSRWLockExclusive(&pending_lock);
  // The file was opened with FILE_SHARE_DELETE, so it can be deleted while
  // the main thread still has it open; it goes when the process ends.
  if (pending_temp) DeleteFileW(pending_temp->c_str());
  // End here, with the status Windows gives an interrupted console program,
  // rather than trust every host's default handler to do so.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Forgets the pending temporary file when a write ends, however it ends.
struct pending_clearer {
  ~pending_clearer() {
    AcquireSRWLockExclusive(&pending_lock);
    pending_temp = nullptr;
    ReleaseSRWLockExclusive(&pending_lock);
  }
};

error write_error(const std::string& path, const std::string& why) {
  return make_error(error_code::write_failed, path + ": " + why);
}

}  // namespace

void prepare_process() {
  SetConsoleCtrlHandler(on_console_event, TRUE);
  // No "insert a disk" or crash dialogs: failures come back as error codes.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

input_file::~input_file() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

error input_file::open(const std::string& path) {
  const std::wstring wide = widen_path(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return make_error(error_code::not_a_regular_file, "it is a directory");
  }
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // system_text() gives every "not found" code these words, and a name
    // over the limits, which Windows also calls not found, other words.
    std::string why = path_failure_text(GetLastError(), wide);
    const bool missing = why == system_text(ERROR_FILE_NOT_FOUND);
    return make_error(missing ? error_code::no_such_file : error_code::open_failed, std::move(why));
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  if (GetFileType(h) != FILE_TYPE_DISK) {  // a pipe, the console, NUL, ...
    return make_error(error_code::not_a_regular_file, "it is a device or a pipe");
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size))
    return make_error(error_code::read_failed, system_text(GetLastError()));
  if (uint64_t(size.QuadPart) > max_input_bytes) return input_too_large(uint64_t(size.QuadPart));
  size_ = uint64_t(size.QuadPart);
  return {};
}

error input_file::read_some(std::span<uint8_t> dst, size_t& got) {
  DWORD n = 0;
  const DWORD want = DWORD(std::min<size_t>(dst.size(), 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), dst.data(), want, &n, nullptr)) {
    got = 0;
    return make_error(error_code::read_failed, system_text(GetLastError()));
  }
  got = n;
  return {};
}

error input_file::read_some_at(uint64_t offset, std::span<uint8_t> dst, size_t& got) {
  got = 0;
  // On a handle opened for synchronous reading, ReadFile reads from the
  // offset given and leaves the file pointer after what it read.
  OVERLAPPED at{};
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  DWORD n = 0;
  const DWORD want = DWORD(std::min<size_t>(dst.size(), 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), dst.data(), want, &n, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return {};
    return make_error(error_code::read_failed, system_text(code));
  }
  got = n;
  return {};
}

error input_file::rewind() {
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
    return make_error(error_code::read_failed, system_text(GetLastError()));
  }
  return {};
}

error write_file_replacing(const std::string& path, std::span<const uint8_t> bytes) {
  const size_t cut = path.find_last_of("/\\:");
  const std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  const std::wstring wide_path = widen_path(path);

  std::random_device random;
  std::wstring temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = widen_path(dir + ".iconmill-" + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(random()) + ".tmp");
    AcquireSRWLockExclusive(&pending_lock);
    // CREATE_NEW: never reuse or follow an existing name.
    h = CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD code = GetLastError();
    if (h != INVALID_HANDLE_VALUE) pending_temp = &temp;
    ReleaseSRWLockExclusive(&pending_lock);
    if (h == INVALID_HANDLE_VALUE && (code != ERROR_FILE_EXISTS || attempt == 100)) {
      return write_error(path, path_failure_text(code, temp));
    }
  }
  pending_clearer clear_pending;
  handle_closer closer(h);
  const auto discard = [&](const std::string& why) {
    closer.close();
    AcquireSRWLockExclusive(&pending_lock);
    DeleteFileW(temp.c_str());
    ReleaseSRWLockExclusive(&pending_lock);
    return write_error(path, why);
  };

  size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) {
      return discard(system_text(GetLastError()));
    }
    done += wrote;
  }
  if (DWORD code = closer.close()) return discard(system_text(code));

  const DWORD existing = GetFileAttributesW(wide_path.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY)) {
    return discard("Is a directory");
  }
  AcquireSRWLockExclusive(&pending_lock);
  // A link at `path` is itself replaced: MoveFileEx does not follow it.
  const BOOL moved = MoveFileExW(temp.c_str(), wide_path.c_str(), MOVEFILE_REPLACE_EXISTING);
  const DWORD code = GetLastError();
  if (!moved) DeleteFileW(temp.c_str());
  ReleaseSRWLockExclusive(&pending_lock);
  if (!moved) return write_error(path, path_failure_text(code, wide_path));
  return {};
}

}  // namespace iconmill
