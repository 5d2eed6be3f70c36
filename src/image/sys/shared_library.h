#pragma once
// A shared library loaded at run time, for formats whose libraries are
// costly to start (librsvg brings in some forty others): they are loaded
// when the first file of their format arrives, never at program start, and
// stay loaded for the rest of the run.

#include <string>

#include "image/sys/library_words.h"

namespace iconmill {

class shared_library {
 public:
  // Loads the library of `soname` with all its dependencies resolved at once.
  // On failure returns false with the loader's words in `why`.
  bool open(const char* soname, std::string& why);
  // A function or variable of the library or of its dependencies, or null.
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;  // never closed: the libraries do not support unloading
};

// How the user gets the library of `words` where it is missing: "install
// Debian's package librsvg2-2".
std::string how_to_install(const library_words& words);

}  // namespace iconmill
