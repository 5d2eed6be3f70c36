#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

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

namespace {

bool read_byte(int fd) {
  char c;
  ssize_t n;
  do {
    n = read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

bool write_byte(int fd) {
  const char c = 1;
  ssize_t n;
  do {
    n = write(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

unsigned cpu_seconds_used() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return unsigned(u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1);
}

// `request` and `result` are the worker's ends of its pipes; the parent's
// ends are closed here, so that the worker sees the end of the run.
[[noreturn]] void worker_main(void (*serve)(uint8_t*), uint8_t* shared, const child_limits& limits,
                              int request, int result, int parent_request, int parent_result) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the run
  close(parent_request);
  close(parent_result);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
  }
#if defined(__GLIBC__) && !defined(ICONMILL_ADDRESS_SANITIZER)
  // Every block malloc gives out is filled with one byte first. A library fed
  // a damaged file may read pixels it never wrote (libde265 does); what it
  // reads must not be whatever an earlier file, or the run before the fork,
  // left in that memory, or the icon would depend on the batch it came in.
  mallopt(M_PERTURB, 0xff);  // blocks are given out holding 0x00
#endif
#if !defined(ICONMILL_ADDRESS_SANITIZER)
  const rlimit space{limits.address_space_bytes, limits.address_space_bytes};
  setrlimit(RLIMIT_AS, &space);
#endif
  while (read_byte(request)) {
    // SIGXCPU once this request has had its processor time, SIGKILL a
    // second later in any case.
    const unsigned used = cpu_seconds_used();
    const rlimit cpu{used + limits.cpu_seconds, used + limits.cpu_seconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    try {
      serve(shared);
    } catch (...) {
      _exit(70);
    }
    if (!write_byte(result)) break;
  }
  _exit(0);  // the parent has gone, or closed its end
}

// Resident bytes of process `pid`, or 0 if it cannot be read.
uint64_t resident_bytes(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", pid);
  std::FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? uint64_t{resident} * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

std::string ending_text(const child_outcome& outcome) {
  return "signal " + std::to_string(outcome.signal_number) + " (" +
         strsignal(outcome.signal_number) + ")";
}

bounded_worker::bounded_worker(const worker_task& task, size_t shared_bytes,
                               const child_limits& limits)
    : task_(task), limits_(limits) {
#if defined(ICONMILL_ADDRESS_SANITIZER)
  // The sanitizer's allocator keeps freed memory in quarantine and pads
  // every block, and its checks cost time: the same documents need several
  // times the bounds.
  limits_.cpu_seconds *= 4;
  limits_.resident_bytes *= 4;
  limits_.wall_seconds *= 4;
#endif
  void* p = mmap(nullptr, shared_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    map_failure_ = errno_text(errno);
  } else {
    shared_ = static_cast<uint8_t*>(p);
  }
}

bounded_worker::~bounded_worker() {
  // The end of the run: the worker is idle (run() returns only once it is),
  // holds nothing of the run's output, and ends by itself at the end of its
  // request pipe, closed here, or at the parent's exit (PR_SET_PDEATHSIG).
  // Reaping it would make the run wait for the kernel to tear down its
  // memory; the system reaps it once the parent has gone. The shared
  // memory goes with the process.
  for (int* fd : {&pidfd_, &to_worker_, &from_worker_}) {
    if (*fd >= 0) close(*fd);
  }
}

void bounded_worker::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (int* fd : {&pidfd_, &to_worker_, &from_worker_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  pid_ = -1;
}

child_outcome bounded_worker::start() {
  child_outcome outcome;
  int requests[2], results[2];
  if (pipe2(requests, O_CLOEXEC) != 0) {
    outcome.kind = child_outcome::not_started;
    outcome.why = errno_text(errno);
    return outcome;
  }
  if (pipe2(results, O_CLOEXEC) != 0) {
    outcome.kind = child_outcome::not_started;
    outcome.why = errno_text(errno);
    close(requests[0]);
    close(requests[1]);
    return outcome;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    worker_main(task_.serve, shared_, limits_, requests[0], results[1], requests[1], results[0]);
  }
  close(requests[0]);
  close(results[1]);
  if (pid < 0) {
    outcome.kind = child_outcome::not_started;
    outcome.why = errno_text(errno);
    close(requests[1]);
    close(results[0]);
    return outcome;
  }
  pid_ = pid;
  to_worker_ = requests[1];
  from_worker_ = results[0];
  pidfd_ = int(syscall(SYS_pidfd_open, pid, 0));  // -1 on kernels before 5.3
  return outcome;
}

child_outcome bounded_worker::run() {
  if (!shared_) {
    child_outcome failed;
    failed.kind = child_outcome::not_started;
    failed.why = map_failure_;
    return failed;
  }
  if (pid_ < 0) {
    if (child_outcome started = start(); started.kind != child_outcome::finished) return started;
  }
  child_outcome outcome;
  if (!write_byte(to_worker_)) outcome.kind = child_outcome::signalled;  // it has died
  constexpr int look_ms = 5;
  const auto begun = std::chrono::steady_clock::now();
  while (outcome.kind == child_outcome::finished) {
    pollfd p[2] = {{from_worker_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    const int ready = poll(p, pidfd_ >= 0 ? 2 : 1, look_ms);
    if (ready > 0 && (p[0].revents & POLLIN)) {
      if (read_byte(from_worker_)) return outcome;  // served
      outcome.kind = child_outcome::signalled;      // its end closed: it has died
    } else if (ready > 0) {
      outcome.kind = child_outcome::signalled;  // the pipe hung up or the process ended
    } else if (resident_bytes(pid_) > limits_.resident_bytes) {
      outcome.kind = child_outcome::memory;
    } else if (std::chrono::steady_clock::now() - begun >
               std::chrono::seconds(limits_.wall_seconds)) {
      outcome.kind = child_outcome::wall_time;
    }
  }
  // The request did not come back: find out how the worker ended, and end it.
  if (outcome.kind == child_outcome::memory || outcome.kind == child_outcome::wall_time) {
    kill(pid_, SIGKILL);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  outcome.peak_rss_kib = usage.ru_maxrss;
  if (outcome.kind == child_outcome::signalled) {
    if (WIFEXITED(status)) {
      outcome.kind = WEXITSTATUS(status) == 70 ? child_outcome::threw : child_outcome::signalled;
    } else {
      outcome.signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      if (outcome.signal_number == SIGXCPU || outcome.signal_number == SIGKILL) {
        outcome.kind = child_outcome::cpu_time;  // SIGKILL: the hard limit, a second later
      }
    }
  }
  pid_ = -1;  // reaped
  stop();
  return outcome;
}

}  // namespace iconmill
