#pragma once
// File access at the edge of the program. The POSIX version lives in
// file_io-posix.cc.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/error.h"

namespace iconmill {

// Reads a whole regular file of at most max_input_bytes. Refuses directories,
// FIFOs and devices without blocking on them.
error read_file(const std::string& path, std::vector<uint8_t>& out);

// Writes `bytes` to a new temporary file created exclusively in the directory
// of `path`, then renames it over `path`. On failure the temporary file is
// removed and any earlier file at `path` is left as it was. A link at `path`
// is replaced, not written through. SIGINT and SIGTERM arriving during the
// write remove the temporary file before the process ends.
error write_file_replacing(const std::string& path, std::span<const uint8_t> bytes);

// Called once at start: installs the SIGINT/SIGTERM handlers that remove a
// half-written temporary file before the process ends by the signal, and
// ignores SIGXFSZ so that a file-size limit fails a write instead of killing
// the run.
void prepare_process();

}  // namespace iconmill
