/*
 * Turns error values into the words shown to the user: each code maps to a fixed phrase, followed
 * after a colon by the detail when there is one. damaged() builds its detail with the format's
 * name first, and the two small helpers format an errno or a number for use in details.
 */
#include "image/error.h"

#include <cstdio>
#include <cstring>

namespace iconmill {

namespace {

// open_failed and no_such_file share their words; a value outside the enum falls through the
// switch to the last return.
const char* code_message(error_code code) {
  switch (code) {
    case error_code::ok:
      return "no error";
    case error_code::open_failed:
    case error_code::no_such_file:
      return "cannot open the file";
    case error_code::read_failed:
      return "cannot read the file";
    case error_code::not_a_regular_file:
      return "not a regular file";
    case error_code::file_too_large:
      return "file too large";
    case error_code::unknown_format:
      return "not an image in a supported format";
    case error_code::damaged_image:
      return "damaged image";
    case error_code::unsupported_image:
      return "unsupported image";
    case error_code::empty_picture:
      return "the picture has no pixels";
    case error_code::picture_too_large:
      return "picture too large";
    case error_code::out_of_memory:
      return "out of memory";
    case error_code::library_missing:
      return "cannot load the library for this format";
    case error_code::write_failed:
      return "cannot write the icon";
    case error_code::format_not_read:
      return "a known format that is not read";
  }
  return "unknown error";
}

}  // namespace

std::string error_text(const error& e) {
  // For format_not_read, a non-empty detail replaces the code's words entirely; with an empty
  // detail it falls back to the usual phrase.
  if (e.code == error_code::format_not_read && !e.detail.empty()) return e.detail;
  std::string text = code_message(e.code);
  if (!e.detail.empty()) {
    text += ": ";
    text += e.detail;
  }
  return text;
}

error damaged(std::string_view format, std::string_view what) {
  std::string detail(format);
  detail += ": ";
  detail += what;
  return make_error(error_code::damaged_image, std::move(detail));
}

std::string errno_text(int errnum) { return std::strerror(errnum); }

std::string number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace iconmill
