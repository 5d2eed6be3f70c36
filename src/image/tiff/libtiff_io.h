#pragma once
// libtiff's side of the TIFF reader: handles on a file, held in memory or
// read as libtiff asks for it (input_source), and libtiff's words caught per
// handle, so that none reaches the terminal and the first of them becomes a
// failure's detail.

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "image/error.h"
#include "image/sys/file_io_source.h"

namespace iconmill::tiff {

// What libtiff said through a handle, and what went wrong under it.
struct library_words {
  std::string first_error;  // the first is the cause; later ones follow from it
  // A read of the file that failed (it shrank while it was read): the cause
  // of whatever libtiff says of it.
  error read_failure;
};

// The file as libtiff reads it through a handle: each handle needs one of
// its own, for its own position. Unmapped, libtiff reads the directory and
// each strip or tile through the handle, into buffers of its own; mapped
// (the file must be in memory), it takes them where they lie. The two read
// alike only for files that unmapped.h lets through unmapped.
struct file_handle {
  const input_source* source;
  library_words* words;  // told of a failed read
  bool mapped = false;
  uint64_t position = 0;
};

struct tiff_closer {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using tiff_ptr = std::unique_ptr<TIFF, tiff_closer>;

// libtiff's default handlers print to stderr; anything not routed through a
// handle's own handlers (there should be nothing) is dropped instead. Once
// for the process, before the first handle.
void silence_global_handlers();

// One handle on `file`, at its first directory, whose errors go to
// *file.words and whose warnings are dropped; null when libtiff cannot open
// it (its reason in the words). Words said while opening, which libtiff read
// past, are forgotten when it opens. libtiff allocates at most
// max_library_allocation at once, but for the strips and tiles it reads
// into its own buffer, unmapped, which may be as large as the largest of
// them.
tiff_ptr open_tiff(file_handle& file);

// The failed read where there was one, else a damaged image in libtiff's
// first words, or `fallback` when it said nothing; too large when it refused
// an allocation over its limit.
error library_failure(const library_words& words, const char* fallback);

// What libtiff may allocate at once (its decoded strips or tiles and its
// tables; the largest pictures go through our own buffers). Reckoned as
// what libtiff holds while a picture is read, with the largest raw strip or
// tile where it reads them into a buffer of its own.
inline constexpr tmsize_t max_library_allocation = tmsize_t{128} << 20;

inline std::string number(uint64_t v) { return std::to_string(v); }

}  // namespace iconmill::tiff
