// iconmill: every argument is an image path; each gets an icon at the same
// path with ".ico" appended. No argument is an option.

#include <cstdio>
#include <string>

#include "png_to_ico_multi.h"
#include "image/file_io.h"

int main(int argc, char** argv) {
  iconmill::prepare_process();
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string png_path = argv[i];
    if (iconmill::error e = iconmill::png_to_ico_multi(png_path, png_path + ".ico")) {
      std::fprintf(stderr, "iconmill: %s: %s\n", png_path.c_str(), iconmill::error_text(e).c_str());
      status = 1;
    }
  }
  return status;
}
