#pragma once
// The functions a decoder uses from a library loaded for its format alone
// (shared_library.h), looked up once: each decoder declares a struct of
// decltype(&function) pointers, opens the library and fills the struct with a
// symbol_finder, and keeps the result in a static for the rest of the run,
// failure included, so that every file of the format gets the same message.
// Only the library's headers are used at build time.

#include <string>

#include "image/error.h"
#include "image/sys/library_words.h"
#include "image/sys/shared_library.h"

namespace iconmill {

// A library's functions and, when they could not all be had, why not.
template <class Api>
struct library_api {
  Api functions{};
  error failure;
};

// Opens the library, or says what to install:
// "cannot load the library for this format: SVG is drawn with librsvg:
// install Debian's package librsvg2-2 (<the loader's words>)".
inline error open_library(shared_library& library, const library_words& words,
                          shared_library::binding when = shared_library::binding::at_load) {
  std::string why;
  if (library.open(words.soname, why, when)) return {};
  return make_error(error_code::library_missing, std::string(words.format) + " " + words.by + ": " +
                                                     how_to_install(words) + " (" + why + ")");
}

// Looks up functions by name, remembering the first that is missing.
class symbol_finder {
 public:
  explicit symbol_finder(const shared_library& library) : library_(library) {}

  template <class F>
  void operator()(const char* name, F& out) {
    out = reinterpret_cast<F>(library_.symbol(name));
    if (!out && missing_.empty()) missing_ = name;
  }

  // "SVG needs librsvg 2.52 or later: librsvg-2.so.2 has no <function>",
  // or no error when every function was found.
  error failure(const library_words& words) const {
    if (missing_.empty()) return {};
    return make_error(error_code::library_missing, std::string(words.format) + " needs " +
                                                       words.least + ": " + words.soname +
                                                       " has no " + missing_);
  }

 private:
  const shared_library& library_;
  std::string missing_;
};

}  // namespace iconmill
