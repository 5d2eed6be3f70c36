#include <windows.h>

#include "image/sys/shared_library.h"
#include "image/sys/wide_path.h"

namespace iconmill {

bool shared_library::open(const char* soname, std::string& why, binding) {
  // From the program's own folder only, with the libraries it needs from
  // there or from the system: never from the current folder or the PATH.
  // Windows binds a DLL's imports as it loads it, whatever is asked.
  const std::wstring path = program_folder() + widen_path(soname);
  handle_ = LoadLibraryExW(path.c_str(), nullptr,
                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!handle_) {
    why = narrow_path(path) + ": " + system_text(GetLastError());
    return false;
  }
  return true;
}

void* shared_library::symbol(const char* name) const {
  return handle_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name))
                 : nullptr;
}

std::string how_to_install(const library_words& words) {
  return std::string("it comes with iconmill.exe in its zip: put ") + words.soname +
         " back beside iconmill.exe";
}

}  // namespace iconmill
