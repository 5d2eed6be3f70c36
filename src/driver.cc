#include "driver.h"

#include "console.h"
#include "png_to_ico_multi.h"

namespace iconmill {

int convert_all(std::span<const std::string> args) {
  int status = 0;
  for (const std::string& png_path : args) {
    if (error e = png_to_ico_multi(png_path, png_path + ".ico")) {
      print_error_line("iconmill: " + png_path + ": " + error_text(e));
      status = 1;
    }
  }
  return status;
}

}  // namespace iconmill
