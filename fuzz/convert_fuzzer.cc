// Arbitrary bytes through the whole conversion as the tool runs it: the file
// readers (PNG and JPEG read the file as they decode), the decoders, the
// scaler and the icon encoder. The input is put in an in-memory file so that
// the same code that opens users' files opens it. A failure is a fine
// outcome; a crash, a hang, a leak or a sanitizer report is not, nor is an
// icon that is not what every icon must be (tests/icon_structure.h: six
// entries of the six sizes, their headers, where they lie), which aborts
// with what is wrong.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "icon_structure.h"
#include "png_to_ico_multi.h"

namespace {

struct memory_file {
  int fd = -1;
  std::string path;

  memory_file() {
    fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }

  void hold(const uint8_t* data, size_t size) {
    if (ftruncate(fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
      if (n <= 0) std::abort();
      done += size_t(n);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static memory_file file;
  file.hold(data, size);
  std::vector<uint8_t> ico;
  const iconmill::error e = iconmill::make_icon(file.path, ico);
  if (e) return 0;
  if (const std::string fault = iconmill::test::icon_structure_fault(ico); !fault.empty()) {
    std::fprintf(stderr, "the icon made is wrong: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
