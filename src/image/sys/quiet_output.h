#pragma once
// Standard output and standard error sent to /dev/null while a library that
// prints runs in this process (POSIX only). dav1d's logger and libde265 write
// their complaints about a broken stream to standard error, and neither can
// be told not to through libavif or libheif; the tool's own lines are printed
// by the driver after the decoder has returned (see error.h), so nothing of
// ours is lost. The descriptors are process-wide: this is for the tool's one
// decoding thread, around calls that do not return before the library's own
// threads have finished. Fuzzing builds print everything: a sanitizer's
// report from inside a library must reach the fuzzer's log.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace iconmill {

class quiet_output {
 public:
  quiet_output() {
#if !defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
    std::fflush(stdout);
    std::fflush(stderr);
    const int opened = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (opened < 0) return;
    // Kept apart from the standard descriptors, even when one of them was
    // closed and open() took its number.
    const int null = fcntl(opened, F_DUPFD_CLOEXEC, 3);
    close(opened);
    if (null < 0) return;
    for (int fd : {1, 2}) {
      saved_[fd - 1] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (saved_[fd - 1] >= 0) dup2(null, fd);
    }
    close(null);
#endif
  }

  ~quiet_output() {
    std::fflush(stdout);  // what a library left in stdio's buffer goes to /dev/null too
    std::fflush(stderr);
    for (int fd : {1, 2}) {
      if (saved_[fd - 1] < 0) continue;
      dup2(saved_[fd - 1], fd);
      close(saved_[fd - 1]);
    }
  }

  quiet_output(const quiet_output&) = delete;
  quiet_output& operator=(const quiet_output&) = delete;

 private:
  int saved_[2] = {-1, -1};
};

}  // namespace iconmill
