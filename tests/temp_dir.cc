/*
 * Creates a uniquely named directory under the system temporary directory with mkdtemp, and
 * removes it and its contents in the destructor, ignoring errors.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <stdexcept>

namespace iconmill::test {

temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "iconmill-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace iconmill::test
