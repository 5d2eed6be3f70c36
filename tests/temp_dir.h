#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes out of scope.

#include <filesystem>
#include <string>

namespace iconmill::test {

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace iconmill::test
