#pragma once
// Work that a hostile input can make run away, done in a child process with
// bounds on its processor time, its resident memory and its wall time. It is
// for libraries we do not control (librsvg: entity expansion, <use> fan-out
// and long text runs cost time and memory that no check of the document's
// size bounds), so that the worst a file can do is fail.
//
// The child is a worker that stays for the rest of the run once started and
// does one request at a time, so that what a library sets up once (its
// fonts, its types) is paid once; a request that oversteps a bound ends the
// worker, and the next request starts a new one. Requests and results pass
// through memory shared with it; the parent waits for each, so there is
// still one line of work at a time.
//
// On POSIX systems the worker is a fork of the tool. On Windows it is a
// program of its own beside the tool (worker_process-win32.h), started with
// nothing but the handles it works with, in a job object that holds the same
// bounds and ends it with the tool.

#include <cstddef>
#include <cstdint>
#include <string>

namespace iconmill {

struct child_limits {
  unsigned cpu_seconds;  // processor time of one request, user and system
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
    finished,     // the request was served
    cpu_time,     // stopped at its processor time limit
    memory,       // killed at its resident memory limit
    wall_time,    // killed after wall_seconds
    signalled,    // ended by another signal: a crash, or an allocation that failed and
                  // aborted (on Windows, an exception or an exit: its code in signal_number)
    threw,        // the work threw (std::bad_alloc)
    not_started,  // the worker could not be started: `why`
  };
  kind_t kind = finished;
  int signal_number = 0;
  long peak_rss_kib = 0;
  std::string why;
};

// One kind of work a worker does: its name, by which a Windows worker is
// told what it serves, and what it does for each request, in the worker.
struct worker_task {
  const char* name;
  void (*serve)(uint8_t* shared);
};

// How a worker that was `signalled` ended, for a message: "signal 11
// (Segmentation fault)", or on Windows "exception 0xC0000005".
std::string ending_text(const child_outcome& outcome);

class bounded_worker {
 public:
  // `task.serve` runs in the worker for each request, on the shared memory
  // of `shared_bytes` bytes (zero filled when the worker starts). The
  // worker's standard output and error go nowhere: the parent reports how a
  // request ended, on its one line. Limits are four times `limits` in
  // sanitizer builds.
  bounded_worker(const worker_task& task, size_t shared_bytes, const child_limits& limits);
  // Meant for the end of the run (a worker is kept in a static): it lets the
  // idle worker end by itself and does not wait for it, nor unmap the shared
  // memory.
  ~bounded_worker();
  bounded_worker(const bounded_worker&) = delete;
  bounded_worker& operator=(const bounded_worker&) = delete;

  // Where the caller puts a request and finds its result; null when it
  // cannot be mapped (run() then says why).
  uint8_t* shared() const { return shared_; }
  // Serves the request in shared(), starting the worker first if needed.
  child_outcome run();

 private:
  child_outcome start();
  void stop();

  const worker_task& task_;
  child_limits limits_;
  uint8_t* shared_ = nullptr;
  std::string map_failure_;
#if defined(_WIN32)
  void* mapping_ = nullptr;  // the shared memory's section
  void* job_ = nullptr;      // holds the bounds; the worker ends when it closes
  void* process_ = nullptr;
  void* request_ = nullptr;  // events: a request is waiting, its result is ready
  void* result_ = nullptr;
#else
  int pid_ = -1;
  int pidfd_ = -1;
  int to_worker_ = -1;    // one byte a request
  int from_worker_ = -1;  // one byte a result
#endif
};

}  // namespace iconmill
