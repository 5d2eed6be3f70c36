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
  // When the functions that a library and its dependencies call one another
  // through are bound. At load, a function missing from a dependency (an
  // installation whose packages do not match) fails open() with the
  // loader's words. At first call, loading binds none of them and a drawing
  // binds the few hundred it calls of thousands (librsvg: 0.6 ms of a 15 ms
  // icon), but such a function ends the process when it is first called:
  // only for a library loaded in a worker process, whose end is reported
  // (bounded_child.h). What the caller looks up with symbol() is bound then.
  enum class binding { at_load, at_first_call };

  // Loads the library of `soname` and its dependencies. On failure returns
  // false with the loader's words in `why`.
  bool open(const char* soname, std::string& why, binding when = binding::at_load);
  // A function or variable of the library or of its dependencies, or null.
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;  // never closed: the libraries do not support unloading
};

// How the user gets the library of `words` where it is missing: "install
// Debian's package librsvg2-2".
std::string how_to_install(const library_words& words);

}  // namespace iconmill
