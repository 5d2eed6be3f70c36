#pragma once
// File access at the edge of the program: file_io-posix.cc and
// file_io-win32.cc hold the two systems' ways, file_read.cc the reading that
// is the same on both.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/error.h"

namespace iconmill {

// An input file open for reading: a regular file of at most max_input_bytes.
// Directories, FIFOs and devices are refused without blocking on them.
class input_file {
 public:
  input_file() = default;
  ~input_file();
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  error open(const std::string& path);
  // The size the file had when it was opened.
  uint64_t size() const { return size_; }
  // Reads up to dst.size() bytes at the current position; `got` is 0 at the
  // end of the file.
  error read_some(std::span<uint8_t> dst, size_t& got);
  // Back to the first byte, to read the file again.
  error rewind();
  // Reads up to dst.size() bytes from `offset`; `got` is 0 at or past the
  // end of the file. Where read_some() reads next is unspecified afterwards.
  error read_some_at(uint64_t offset, std::span<uint8_t> dst, size_t& got);

 private:
  intptr_t handle_ = -1;  // a descriptor or a HANDLE
  uint64_t size_ = 0;
};

// Reads exactly dst.size() bytes; a file that ends sooner (it shrank since it
// was opened) fails with read_failed.
error read_exact(input_file& file, std::span<uint8_t> dst);

// The same from `offset` (see read_some_at()).
error read_exact_at(input_file& file, uint64_t offset, std::span<uint8_t> dst);

// Reads a whole input file (see input_file) into `out`.
error read_file(const std::string& path, std::vector<uint8_t>& out);

// Writes `bytes` to a new temporary file created exclusively in the directory
// of `path`, then renames it over `path`. On failure the temporary file is
// removed and any earlier file at `path` is left as it was. A link at `path`
// is replaced, not written through. SIGINT and SIGTERM arriving during the
// write remove the temporary file before the process ends. The pending
// temporary file is one process-wide name, for the signal handler: one
// write at a time, on one thread.
error write_file_replacing(const std::string& path, std::span<const uint8_t> bytes);

// Called once at start: installs the SIGINT/SIGTERM handlers that remove a
// half-written temporary file before the process ends by the signal, and
// ignores SIGXFSZ so that a file-size limit fails a write instead of killing
// the run.
void prepare_process();

}  // namespace iconmill
