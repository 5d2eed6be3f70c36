// iconmill: every argument is an image path; each gets an icon at the same
// path with ".ico" appended. No argument is an option.

#include <string>
#include <vector>

#include "driver.h"
#include "image/sys/file_io.h"
#include "image/sys/pixel_memory.h"

int main(int argc, char** argv) {
  iconmill::prepare_process();
  iconmill::prepare_memory();
  const std::vector<std::string> args(argv + 1, argv + argc);
  return iconmill::exit_status(iconmill::convert_all(args));
}
