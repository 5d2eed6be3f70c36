#pragma once
// Failures are plain values: a code from one table plus the detail that the
// failing library or system call gave. error_text() is the only place that
// turns them into words.
//
// A function that fails leaves its outputs in no particular state; callers
// do not read them, and a header says so where an output is left empty.

#include <string>
#include <string_view>

namespace iconmill {

enum class error_code {
  ok = 0,
  open_failed,         // the input could not be opened
  no_such_file,        // nothing is at the input's path; open_failed's words
  read_failed,         // the input could not be read
  not_a_regular_file,  // a directory, FIFO, device, ...
  file_too_large,      // the input file exceeds max_input_bytes
  unknown_format,      // the first bytes match no supported format
  damaged_image,       // the decoder found the data broken or cut short
  unsupported_image,   // a valid image using a feature we do not read
  empty_picture,       // zero width or height
  picture_too_large,   // dimensions over the limits in limits.h
  out_of_memory,
  library_missing,  // a library loaded for its format alone could not be loaded
  write_failed,     // the icon could not be written to its path
  format_not_read,  // a known format that is not read; the detail is the whole reason
};

struct error {
  error_code code = error_code::ok;
  std::string detail;  // what the library or the system said; may be empty

  explicit operator bool() const { return code != error_code::ok; }
};

inline error make_error(error_code code, std::string detail = {}) {
  return error{code, std::move(detail)};
}

// A damaged_image error whose detail names the format first:
// damaged("GIF", "the file is cut short") reads "GIF: the file is cut short".
error damaged(std::string_view format, std::string_view what);

// Running out of memory. Code that allocates lets std::bad_alloc pass, and
// make_icon() (png_to_ico_multi.h), the boundary of one conversion, is the one
// place that catches it and returns out_of_memory; so everything in between
// holds its memory in owning objects. Sizes taken from the input are checked
// against limits.h before anything is allocated for them, so bad_alloc means
// the machine is short of memory, not that a file asked for too much. A
// library that reports its own allocation failure (giflib, libwebp) becomes
// out_of_memory in its adapter, with the library's words.

// "damaged image: PNG: CRC mismatch" — message of the code, then the detail;
// for format_not_read, the detail alone.
std::string error_text(const error& e);

// strerror()'s words for the error number `errnum`, as a std::string.
std::string errno_text(int errnum);

// A length for a message, as short as it can be written, to 6 digits
// ("%g": 0, 1.5, 1e+06).
std::string number_text(double v);

}  // namespace iconmill
