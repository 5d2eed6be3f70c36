#include "driver.h"

#include "console.h"
#include "png_to_ico_multi.h"

namespace iconmill {

namespace {

// Control characters (a newline or a terminal escape in a file name, say)
// shown as \xHH, so that each failure stays one line and a name cannot
// drive the terminal. Everything else, UTF-8 included, is left as it is.
std::string one_printable_line(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Said after the failure of an argument that looks like an option and names
// no file: whoever typed it expected options. A lone "-" does not look like
// one; it is a name like any other (it does not stand for standard input).
bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }
const char no_options_hint[] =
    " (iconmill has no options, every argument is a picture to convert; see iconmill(1))";

}  // namespace

conversion_counts convert_all(std::span<const std::string> args) {
  conversion_counts counts;
  for (const std::string& png_path : args) {
    ++counts.files;
    if (error e = png_to_ico_multi(png_path, png_path + ".ico")) {
      std::string line = "iconmill: " + png_path + ": " + error_text(e);
      if (e.code == error_code::no_such_file && looks_like_option(png_path))
        line += no_options_hint;
      print_error_line(one_printable_line(line));
      ++counts.failed;
    }
  }
  return counts;
}

}  // namespace iconmill
