// iconmill for Windows: the arguments arrive as UTF-16 and are carried as
// WTF-8 (UTF-8 that also encodes unpaired surrogates), so every file name,
// valid Unicode or not, reaches the file system exactly as given.

#include <string>
#include <vector>

#include "console_pause.h"
#include "driver.h"
#include "image/sys/file_io.h"
#include "image/sys/pixel_memory.h"
#include "image/sys/wide_path.h"

int wmain(int argc, wchar_t** argv) {
  iconmill::prepare_process();
  iconmill::prepare_memory();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(iconmill::narrow_path(argv[i]));
  const iconmill::conversion_counts counts = iconmill::convert_all(args);
  // Started from Explorer, the console would close with the error lines.
  iconmill::hold_console_if_alone(counts);
  return iconmill::exit_status(counts);
}
