/*
 * Reads input files and writes output files on POSIX systems, and removes a half-written output
 * file when SIGINT or SIGTERM ends the process. prepare_process() installs the handler;
 * write_file_replacing() then creates a temporary file beside the target, writes it, and renames
 * it over the target. pending_temp and have_pending_temp are the state shared between the writer
 * and the handler. The writer changes them only with both signals blocked, so the handler never
 * sees a name half copied. input_file::open() refuses anything that is not a regular file, and its
 * read methods retry when a call is interrupted.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "image/limits.h"
#include "image/sys/file_io.h"

namespace iconmill {

namespace {

// The temporary file being written, for the signal handler. Set and cleared
// only while SIGINT and SIGTERM are blocked, so the handler never sees a name
// that is not ours.
char pending_temp[8192];
// Only a volatile sig_atomic_t flag may be read from a handler with a defined value, so
// pending_temp counts only while this is 1.
volatile sig_atomic_t have_pending_temp = 0;

extern "C" void remove_temp_and_die(int sig) {
  if (have_pending_temp) unlink(pending_temp);
  // SA_RESETHAND restored the default action; the signal is blocked inside
  // the handler and is delivered again, fatally, once the handler returns.
  raise(sig);
}

class blocked_signals {
 public:
  blocked_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The previous mask is saved so that the destructor restores exactly it, and nested guards
    // unwind in reverse order.
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~blocked_signals() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  blocked_signals(const blocked_signals&) = delete;
  blocked_signals& operator=(const blocked_signals&) = delete;

 private:
  sigset_t saved_;
};

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a directory";
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISSOCK(mode)) return "it is a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  return "it is not a regular file";
}

class fd_closer {
 public:
  explicit fd_closer(int fd) : fd_(fd) {}
  ~fd_closer() {
    if (fd_ >= 0) close(fd_);
  }
  fd_closer(const fd_closer&) = delete;
  fd_closer& operator=(const fd_closer&) = delete;
  // Closes now and reports close()'s errno (0 for success).
  int close_now() {
    const int rc = close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

error write_error(const std::string& path, int errnum) {
  return make_error(error_code::write_failed, path + ": " + errno_text(errnum));
}

// write() may write less than asked: with 10 bytes and a return of 4, the next call asks for 6.
// EINTR retries; the result is 0 or the failing errno.
int write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= size_t(n);
  }
  return 0;
}

}  // namespace

void prepare_process() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // keep what the parent chose
    struct sigaction sa {};
    sa.sa_handler = remove_temp_and_die;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
}

input_file::~input_file() {
  if (handle_ >= 0) close(int(handle_));
}

error input_file::open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR: a name on the way is a file, so nothing is at the path either.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return make_error(missing ? error_code::no_such_file : error_code::open_failed,
                      errno_text(errno));
  }
  // The descriptor is stored before the checks, so that the destructor closes it when fstat, the
  // type check or the size check fails.
  handle_ = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) return make_error(error_code::read_failed, errno_text(errno));
  if (!S_ISREG(st.st_mode))
    return make_error(error_code::not_a_regular_file, file_kind(st.st_mode));
  if (uint64_t(st.st_size) > max_input_bytes) return input_too_large(uint64_t(st.st_size));
  size_ = uint64_t(st.st_size);
  return {};
}

error input_file::read_some(std::span<uint8_t> dst, size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = read(int(handle_), dst.data(), dst.size());
    if (n >= 0) {
      got = size_t(n);
      return {};
    }
    if (errno != EINTR) return make_error(error_code::read_failed, errno_text(errno));
  }
}

error input_file::read_some_at(uint64_t offset, std::span<uint8_t> dst, size_t& got) {
  got = 0;
  // An offset past INT64_MAX cannot be an off_t, so it reads as end of file (got 0, no error), as
  // any offset past the end does.
  if (offset > uint64_t(INT64_MAX)) return {};
  for (;;) {
    const ssize_t n = pread(int(handle_), dst.data(), dst.size(), off_t(offset));
    if (n >= 0) {
      got = size_t(n);
      return {};
    }
    if (errno != EINTR) return make_error(error_code::read_failed, errno_text(errno));
  }
}

error input_file::rewind() {
  if (lseek(int(handle_), 0, SEEK_SET) != 0)
    return make_error(error_code::read_failed, errno_text(errno));
  return {};
}

error write_file_replacing(const std::string& path, std::span<const uint8_t> bytes) {
  const size_t slash = path.rfind('/');
  // The directory keeps its slash, so "a/b.ico" gives "a/" and the temporary file lands beside the
  // target; with no slash it lands in the current directory.
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);

  std::random_device random;
  std::string temp;
  int fd = -1;
  {
    blocked_signals guard;
    // Only EEXIST retries with a fresh random name. Attempts 0 to 100 make 101 tries at most.
    for (int attempt = 0; fd < 0; ++attempt) {
      temp =
          dir + ".iconmill-" + std::to_string(getpid()) + "-" + std::to_string(random()) + ".tmp";
      // The name must fit pending_temp with its terminating NUL.
      if (temp.size() >= sizeof pending_temp) return write_error(path, ENAMETOOLONG);
      // O_EXCL: never reuse or follow an existing name.
      fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0 && (errno != EEXIST || attempt == 100)) return write_error(path, errno);
    }
    std::memcpy(pending_temp, temp.c_str(), temp.size() + 1);
    have_pending_temp = 1;
  }
  fd_closer closer(fd);
  // Unlinking with signals blocked keeps the handler from racing the clear of the flag. The
  // still-open descriptor is closed later by `closer`.
  const auto discard = [&](int errnum) {
    blocked_signals guard;
    unlink(temp.c_str());
    have_pending_temp = 0;
    return write_error(path, errnum);
  };
  if (int errnum = write_all(fd, bytes.data(), bytes.size())) return discard(errnum);
  // A failed close fails the write too, and the file is discarded.
  if (int errnum = closer.close_now()) return discard(errnum);

  // The guard lasts to the return, so the flag is cleared after the rename, or after the unlink,
  // before any pending signal is delivered.
  blocked_signals guard;
  if (rename(temp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink() can overwrite it.
    const int errnum = errno;
    unlink(temp.c_str());
    have_pending_temp = 0;
    return write_error(path, errnum);
  }
  have_pending_temp = 0;
  return {};
}

}  // namespace iconmill
