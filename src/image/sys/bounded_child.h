#pragma once
// Work that a hostile input can make run away, done in a child process with
// bounds on its processor time, its address space and its wall time. It is
// for libraries we do not control (librsvg: entity expansion, <use> fan-out
// and long text runs cost time and memory that no check of the document's
// size bounds), so that the worst a file can do is fail. The child hands its
// results back through a shared_memory made before it starts; the parent
// waits for it, so there is still one line of work at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace iconmill {

// Anonymous memory shared with the children started after it is made, zero
// filled.
class shared_memory {
 public:
  shared_memory() = default;
  ~shared_memory();
  shared_memory(const shared_memory&) = delete;
  shared_memory& operator=(const shared_memory&) = delete;
  // False, with errno's words in `why`, when it cannot be mapped.
  bool allocate(size_t bytes, std::string& why);
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct child_limits {
  unsigned cpu_seconds;  // processor time, user and system
  // Resident memory, watched by the parent every few milliseconds: unlike
  // an address space limit it does not count what threads and libraries
  // reserve without using, which grows with the number of processors.
  uint64_t resident_bytes;
  // A backstop for one huge allocation between two looks; not applied in
  // sanitizer builds, whose shadow memory is vast.
  uint64_t address_space_bytes;
  unsigned wall_seconds;  // killed after this long, whatever it was doing
};

struct child_outcome {
  enum kind_t {
    finished,     // ended by itself: exit_status says how
    cpu_time,     // stopped at its processor time limit
    memory,       // killed at its resident memory limit
    wall_time,    // killed after wall_seconds
    signalled,    // ended by another signal: a crash, or an allocation that failed and aborted
    not_started,  // fork() failed: `why`
  };
  kind_t kind = finished;
  int exit_status = 0;
  int signal_number = 0;
  long peak_rss_kib = 0;
  std::string why;
};

// Runs `work` in a child process within `limits` (four times them in
// sanitizer builds), its standard output and
// error sent to /dev/null; the child ends with _exit(0) after it, or
// _exit(70) if it throws, without running exit handlers or flushing the
// parent's buffers.
child_outcome run_in_child(const std::function<void()>& work, const child_limits& limits);

}  // namespace iconmill
