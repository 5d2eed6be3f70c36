#pragma once
// How a library loaded for its format alone (shared_library.h) is named to
// the user: in the table of formats, and in the message when it is missing.

namespace iconmill {

struct library_words {
  const char* soname;   // "librsvg-2.so.2"
  const char* format;   // "SVG"
  const char* by;       // "is drawn with librsvg"
  const char* package;  // Debian's package that installs `soname`
  const char* least;    // "librsvg 2.52 or later", the version that has every function
};

}  // namespace iconmill
