#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace iconmill::test {

namespace {

// The descriptors open in process `pid`, or -1 once it has gone or while it
// is still this program, between fork() and exec(), holding our descriptors.
int count_descriptors(pid_t pid) {
  std::error_code ec;
  const std::string proc = "/proc/" + std::to_string(pid);
  static const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (std::filesystem::read_symlink(proc + "/exe", ec) == self || ec) return -1;
  std::filesystem::directory_iterator it(proc + "/fd", ec);
  if (ec) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

// Reads both pipes until they close or, once `pid` has ended, until they
// have nothing more: a program's own children (Wine's services, say) may
// keep the pipes open long after it has gone. Returns pid's wait status.
int drain(pid_t pid, int out_fd, int err_fd, bool watch, process_result& r) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  int status = 0;
  bool ended = false;
  rusage usage{};
  while (open_count > 0) {
    const int ready = poll(fds, 2, watch ? 1 : 50);
    if (watch && !ended) {
      // Until the process is reaped its /proc entry stays, even as a zombie
      // (with no descriptors): only counts of a live process are kept.
      const int n = count_descriptors(pid);
      if (n > 0) {
        r.most_descriptors = std::max(r.most_descriptors, n);
        r.last_descriptors = n;
      }
    }
    if (ready < 0) continue;
    if (ready == 0) {
      if (ended) break;
      ended = wait4(pid, &status, WNOHANG, &usage) == pid;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (!ended) wait4(pid, &status, 0, &usage);
  r.peak_rss_kib = usage.ru_maxrss;
  return status;
}

// Orphans of the process ended, reparented to this one (a child subreaper):
// reaped, their peak resident memory taken into r. They end by themselves
// once their parent has gone; two seconds at most are given them.
void reap_descendants(process_result& r) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    int status = 0;
    rusage usage{};
    const pid_t ended = wait4(-1, &status, WNOHANG, &usage);
    if (ended > 0) {
      r.peak_rss_kib = std::max(r.peak_rss_kib, usage.ru_maxrss);
    } else if (ended < 0 || std::chrono::steady_clock::now() > until) {
      return;  // ECHILD: none is left
    } else {
      usleep(1000);
    }
  }
}

}  // namespace

process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const run_options& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (options.reap_descendants) prctl(PR_SET_CHILD_SUBREAPER, 1);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.open_files_limit) {
      const rlimit limit{*options.open_files_limit, *options.open_files_limit};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Only the standard three reach the program (and pass_fd): nothing the
    // test runner left open without close-on-exec.
    if (options.pass_fd >= 0) {
      if (options.pass_fd > 3) close_range(3, unsigned(options.pass_fd) - 1, 0);
      close_range(unsigned(options.pass_fd) + 1, ~0u, 0);
      fcntl(options.pass_fd, F_SETFD, 0);
    } else {
      close_range(3, ~0u, 0);
    }
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  process_result r;
  const int status = drain(pid, out_pipe[0], err_pipe[0], options.watch_descriptors, r);
  if (options.reap_descendants) reap_descendants(r);
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace iconmill::test
