#pragma once
// Runs a program as a user would, and collects what it leaves behind.

#include <optional>
#include <string>
#include <vector>

namespace iconmill::test {

struct process_result {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;        // the signal that ended it, or 0
  std::string err;       // all of standard error
  std::string out;       // all of standard output
  // The process's largest resident set, from wait4(); with
  // run_options::reap_descendants, the largest of it and its descendants'.
  long peak_rss_kib = 0;
  // With run_options::watch_descriptors: the most descriptors it had open
  // at any of the moments looked at (every millisecond or so), and at the
  // last of them.
  int most_descriptors = -1;
  int last_descriptors = -1;
};

struct run_options {
  std::string cwd;                                // empty: the current directory
  std::optional<unsigned long> file_size_limit;   // RLIMIT_FSIZE in bytes
  int pass_fd = -1;                               // stays open in the child under its own number
  std::optional<unsigned long> open_files_limit;  // RLIMIT_NOFILE
  bool watch_descriptors = false;  // count the child's descriptors in /proc while it runs
  // Descendants that outlive the process (a worker it does not wait for)
  // are reaped here once it has ended, for their peak resident memory.
  bool reap_descendants = false;
};

process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const run_options& options = {});

}  // namespace iconmill::test
