#include <dlfcn.h>

#include "image/sys/shared_library.h"

namespace iconmill {

bool shared_library::open(const char* soname, std::string& why, shared_library::binding when) {
  // Local: the library's symbols stay out of the program's global scope.
  handle_ = dlopen(soname, (when == binding::at_first_call ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
  if (!handle_) {
    const char* words = dlerror();
    why = words ? words : soname;
    return false;
  }
  return true;
}

void* shared_library::symbol(const char* name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

std::string how_to_install(const library_words& words) {
  return std::string("install Debian's package ") + words.package;
}

}  // namespace iconmill
