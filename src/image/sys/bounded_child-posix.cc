#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

// Waits up to `seconds` for the child to end; false if it has not.
bool wait_for_end(pid_t pid, unsigned seconds) {
  const int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // an old kernel: the processor time limit still holds
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, int(seconds * 1000));
  } while (ready < 0 && errno == EINTR);
  close(fd);
  return ready != 0;
}

}  // namespace

child_outcome run_in_child(const std::function<void()>& work, const child_limits& limits) {
  child_outcome outcome;
  const pid_t pid = fork();
  if (pid < 0) {
    outcome.kind = child_outcome::not_started;
    outcome.why = errno_text(errno);
    return outcome;
  }
  if (pid == 0) child_main(work, limits);

  const bool ended = wait_for_end(pid, limits.wall_seconds);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  outcome.peak_rss_kib = usage.ru_maxrss;
  if (!ended) {
    outcome.kind = child_outcome::wall_time;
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
