#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "image/error.h"
#include "image/sys/bounded_child.h"

#if defined(__SANITIZE_ADDRESS__)
#define ICONMILL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ICONMILL_ADDRESS_SANITIZER 1
#endif
#endif

namespace iconmill {

shared_memory::~shared_memory() {
  if (data_) munmap(data_, size_);
}

bool shared_memory::allocate(size_t bytes, std::string& why) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    why = errno_text(errno);
    return false;
  }
  data_ = static_cast<uint8_t*>(p);
  size_ = bytes;
  return true;
}

namespace {

[[noreturn]] void child_main(const std::function<void()>& work, const child_limits& limits) {
  // What the libraries would print (Rust's "memory allocation of N bytes
  // failed", GLib's warnings) is not for the user: the parent reports how
  // the work ended, on its one line.
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  // SIGXCPU at the soft limit ends it; SIGKILL a second later in any case.
  const rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
  setrlimit(RLIMIT_CPU, &cpu);
#if !defined(ICONMILL_ADDRESS_SANITIZER)
  const rlimit space{limits.address_space_bytes, limits.address_space_bytes};
  setrlimit(RLIMIT_AS, &space);
#endif
  try {
    work();
  } catch (...) {
    _exit(70);
  }
  _exit(0);
}

// Resident bytes of process `pid`, or 0 if it cannot be read.
uint64_t resident_bytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", int(pid));
  std::FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? uint64_t{resident} * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

// Watches the child until it ends, or until it passes the wall time or the
// resident limit (then returns that kind, without killing it).
child_outcome::kind_t watch(pid_t pid, const child_limits& limits) {
  constexpr int look_ms = 5;
  const int fd = int(syscall(SYS_pidfd_open, pid, 0));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, look_ms) > 0) break;
    } else {  // a kernel older than 5.3
      if (waitpid(pid, nullptr, WNOHANG | WNOWAIT) == pid) break;
      usleep(look_ms * 1000);
    }
    if (resident_bytes(pid) > limits.resident_bytes) {
      if (fd >= 0) close(fd);
      return child_outcome::memory;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limits.wall_seconds)) {
      if (fd >= 0) close(fd);
      return child_outcome::wall_time;
    }
  }
  if (fd >= 0) close(fd);
  return child_outcome::finished;
}

}  // namespace

child_outcome run_in_child(const std::function<void()>& work, const child_limits& asked) {
  child_limits limits = asked;
#if defined(ICONMILL_ADDRESS_SANITIZER)
  // The sanitizer's allocator keeps freed memory in quarantine and pads
  // every block, and checks cost time: the same documents need several
  // times the bounds.
  limits.cpu_seconds *= 4;
  limits.resident_bytes *= 4;
  limits.wall_seconds *= 4;
#endif
  child_outcome outcome;
  const pid_t pid = fork();
  if (pid < 0) {
    outcome.kind = child_outcome::not_started;
    outcome.why = errno_text(errno);
    return outcome;
  }
  if (pid == 0) child_main(work, limits);

  const child_outcome::kind_t watched = watch(pid, limits);
  if (watched != child_outcome::finished) kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  outcome.peak_rss_kib = usage.ru_maxrss;
  if (watched != child_outcome::finished) {
    outcome.kind = watched;
  } else if (WIFEXITED(status)) {
    outcome.kind = child_outcome::finished;
    outcome.exit_status = WEXITSTATUS(status);
  } else {
    outcome.signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const bool over_cpu = outcome.signal_number == SIGXCPU ||
                          (outcome.signal_number == SIGKILL &&
                           usage.ru_utime.tv_sec + usage.ru_stime.tv_sec >= limits.cpu_seconds);
    outcome.kind = over_cpu ? child_outcome::cpu_time : child_outcome::signalled;
  }
  return outcome;
}

}  // namespace iconmill
