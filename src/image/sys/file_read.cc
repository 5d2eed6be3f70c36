#include <algorithm>

#include "image/limits.h"
#include "image/sys/file_io.h"

namespace iconmill {

error read_exact(input_file& file, std::span<uint8_t> dst) {
  while (!dst.empty()) {
    size_t got = 0;
    if (error e = file.read_some(dst, got)) return e;
    if (got == 0) return make_error(error_code::read_failed, "the file shrank while it was read");
    dst = dst.subspan(got);
  }
  return {};
}

error read_file(const std::string& path, std::vector<uint8_t>& out) {
  input_file file;
  if (error e = file.open(path)) return e;
  // The size is a hint: the file may grow or shrink while it is read.
  out.resize(size_t(file.size()) + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > max_input_bytes) return input_too_large(used);
      out.resize(std::min<size_t>(out.size() * 2, max_input_bytes + 1));
    }
    size_t got = 0;
    if (error e = file.read_some(std::span(out).subspan(used), got)) return e;
    if (got == 0) break;
    used += got;
  }
  out.resize(used);
  return {};
}

}  // namespace iconmill
