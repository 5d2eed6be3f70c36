#pragma once
// libtiff's side of the TIFF reader: handles on a file held in memory, and
// libtiff's words caught per handle, so that none reaches the terminal and
// the first of them becomes a failure's detail.

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "image/error.h"

namespace iconmill::tiff {

// The file as libtiff reads it through a handle: each handle needs one of
// its own, for its own position. libtiff maps it rather than copying strips.
struct memory_file {
  const uint8_t* data;
  uint64_t size;
  uint64_t position = 0;
};

// What libtiff said through a handle.
struct library_words {
  std::string first_error;  // the first is the cause; later ones follow from it
};

struct tiff_closer {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using tiff_ptr = std::unique_ptr<TIFF, tiff_closer>;

// libtiff's default handlers print to stderr; anything not routed through a
// handle's own handlers (there should be nothing) is dropped instead. Once
// for the process, before the first handle.
void silence_global_handlers();

// One handle on `file`, at its first directory, whose errors go to `words`
// and whose warnings are dropped; null when libtiff cannot open it (its
// reason in `words`). Words said while opening, which libtiff read past,
// are forgotten when it opens. libtiff allocates at most 128 MiB at once.
tiff_ptr open_tiff(memory_file& file, library_words& words);

// A damaged image in libtiff's first words, or `fallback` when it said
// nothing; too large when it refused an allocation over its limit.
error library_failure(const library_words& words, const char* fallback);

// What libtiff may allocate at once (its raw and decoded strips or tiles;
// the largest pictures go through our own buffers, and the file is read
// where it lies). Reckoned as what libtiff holds while a picture is read.
inline constexpr tmsize_t max_library_allocation = tmsize_t{128} << 20;

inline std::string number(uint64_t v) { return std::to_string(v); }

}  // namespace iconmill::tiff
