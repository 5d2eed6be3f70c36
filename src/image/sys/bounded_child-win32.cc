#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "image/error.h"
#include "image/sys/bounded_child.h"
#include "image/sys/wide_path.h"
#include "image/sys/worker_process-win32.h"
#include "image/sys/worker_watch.h"

namespace iconmill {

const wchar_t* worker_program = L"iconmill-worker.exe";

namespace {

// The exit status of a worker whose task threw (std::bad_alloc).
constexpr DWORD threw_status = 70;

HANDLE as_handle(void* h) { return static_cast<HANDLE>(h); }

void close(void*& h) {
  if (h) CloseHandle(as_handle(h));
  h = nullptr;
}

uint64_t ticks(const FILETIME& t) { return uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime; }

// The processor time of `process` so far, user and system, in 100 ns ticks.
uint64_t cpu_ticks(HANDLE process) {
  FILETIME created, ended, system, user;
  if (!GetProcessTimes(process, &created, &ended, &system, &user)) return 0;
  return ticks(system) + ticks(user);
}

struct memory_use {
  uint64_t resident = 0;
  uint64_t peak = 0;
};

memory_use memory_of(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(process, &counters, sizeof counters)) return {};
  return {counters.WorkingSetSize, counters.PeakWorkingSetSize};
}

std::wstring handle_number(HANDLE h) { return std::to_wstring(reinterpret_cast<uintptr_t>(h)); }

HANDLE handle_from(const wchar_t* text) {
  wchar_t* end = nullptr;
  const unsigned long long n = std::wcstoull(text, &end, 10);
  if (!end || *end || end == text) return nullptr;
  return reinterpret_cast<HANDLE>(uintptr_t(n));
}

}  // namespace

std::string ending_text(const child_outcome& outcome) {
  char text[64];
  std::snprintf(text, sizeof text, "exception 0x%08X", unsigned(outcome.signal_number));
  return text;
}

bounded_worker::bounded_worker(const worker_task& task, size_t shared_bytes,
                               const child_limits& limits)
    : task_(task), limits_(limits) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherited, PAGE_READWRITE,
                                DWORD(uint64_t{shared_bytes} >> 32), DWORD(shared_bytes), nullptr);
  if (mapping_) shared_ = static_cast<uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0));
  request_ = CreateEventW(&inherited, FALSE, FALSE, nullptr);
  result_ = CreateEventW(&inherited, FALSE, FALSE, nullptr);
  if (!shared_ || !request_ || !result_) {
    map_failure_ = system_text(GetLastError());
    if (shared_) UnmapViewOfFile(shared_);
    shared_ = nullptr;
  }
}

bounded_worker::~bounded_worker() {
  // Closing the job ends the worker; nothing it holds needs waiting for.
  close(job_);
  close(process_);
  if (shared_) UnmapViewOfFile(shared_);
  close(mapping_);
  close(request_);
  close(result_);
}

void bounded_worker::stop() {
  if (process_) {
    TerminateProcess(as_handle(process_), 1);
    WaitForSingleObject(as_handle(process_), INFINITE);
  }
  close(process_);
  close(job_);
}

child_outcome bounded_worker::start() {
  child_outcome outcome;
  auto fail = [&](DWORD code) {
    outcome.kind = child_outcome::not_started;
    outcome.why = system_text(code);
    return outcome;
  };
  // The bounds that Windows keeps for us: the worker dies with the job when
  // the tool's handle closes, whether the tool exits or is killed; it may
  // start no process of its own; a crash ends it without a dialog; and it
  // may commit at most the address space bound.
  job_ = CreateJobObjectW(nullptr, nullptr);
  if (!job_) return fail(GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION bounds{};
  bounds.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
      JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  bounds.BasicLimitInformation.ActiveProcessLimit = 1;
  bounds.ProcessMemoryLimit = SIZE_T(limits_.address_space_bytes);
  if (!SetInformationJobObject(as_handle(job_), JobObjectExtendedLimitInformation, &bounds,
                               sizeof bounds)) {
    const DWORD code = GetLastError();
    close(job_);
    return fail(code);
  }

  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, SYNCHRONIZE,
                  TRUE, 0);
  const HANDLE nul =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherited, OPEN_EXISTING, 0, nullptr);
  // Only these handles reach the worker, whatever else the tool holds.
  std::vector<HANDLE> handed{as_handle(mapping_), as_handle(request_), as_handle(result_)};
  if (self) handed.push_back(self);
  if (nul != INVALID_HANDLE_VALUE) handed.push_back(nul);
  SIZE_T list_bytes = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_bytes);
  std::vector<uint8_t> list_memory(list_bytes);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  const bool listed =
      InitializeProcThreadAttributeList(list, 1, 0, &list_bytes) &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed.data(),
                                handed.size() * sizeof(HANDLE), nullptr, nullptr);

  const std::wstring program = program_folder() + worker_program;
  std::wstring command = L"\"" + program + L"\" " + widen_path(task_.name) + L" " +
                         handle_number(as_handle(mapping_)) + L" " +
                         handle_number(as_handle(request_)) + L" " +
                         handle_number(as_handle(result_)) + L" " + handle_number(self);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError =
      nul;
  startup.lpAttributeList = listed ? list : nullptr;
  PROCESS_INFORMATION started{};
  // Started running, not suspended: until it is in the job the worker only
  // waits, for a request or for the tool's end, so if the tool dies before
  // it is assigned (or before it would have been resumed) it still ends.
  const BOOL created =
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                     nullptr, &startup.StartupInfo, &started);
  const DWORD create_failure = created ? 0 : GetLastError();
  if (listed) DeleteProcThreadAttributeList(list);
  if (self) CloseHandle(self);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!created) {
    close(job_);
    outcome = fail(create_failure);
    outcome.why = narrow_path(program) + ": " + outcome.why;
    return outcome;
  }
  process_ = started.hProcess;
  CloseHandle(started.hThread);
  // In the job before its first request, which is when its bounds matter.
  if (!AssignProcessToJobObject(as_handle(job_), started.hProcess)) {
    const DWORD code = GetLastError();
    stop();
    return fail(code);
  }
  return outcome;
}

child_outcome bounded_worker::run() {
  if (!shared_) {
    child_outcome failed;
    failed.kind = child_outcome::not_started;
    failed.why = map_failure_;
    return failed;
  }
  if (!process_) {
    if (child_outcome started = start(); started.kind != child_outcome::finished) return started;
  }
  const HANDLE process = as_handle(process_);
  const uint64_t cpu_before = cpu_ticks(process);
  const auto begun = std::chrono::steady_clock::now();
  child_outcome outcome;
  uint64_t peak = 0;
  SetEvent(as_handle(request_));
  constexpr DWORD look_ms = 5;
  const HANDLE watched[2] = {as_handle(result_), process};
  for (;;) {
    const DWORD woke = WaitForMultipleObjects(2, watched, FALSE, look_ms);
    if (woke == WAIT_OBJECT_0) return outcome;  // served
    const memory_use memory = memory_of(process);
    peak = std::max({peak, memory.peak, memory.resident});
    if (woke == WAIT_OBJECT_0 + 1) {
      DWORD status = 0;
      GetExitCodeProcess(process, &status);
      outcome.kind = status == threw_status ? child_outcome::threw : child_outcome::signalled;
      outcome.signal_number = int(status);
      break;
    }
    const worker_use use{std::chrono::nanoseconds((cpu_ticks(process) - cpu_before) * 100),
                         memory.resident, std::chrono::steady_clock::now() - begun};
    outcome.kind = overstepped(use, limits_);
    if (outcome.kind == child_outcome::finished) continue;
    break;
  }
  // What the job saw committed at most: a single allocation refused at the
  // commit bound may never have been resident.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(as_handle(job_), JobObjectExtendedLimitInformation, &job,
                                sizeof job, nullptr)) {
    peak = std::max<uint64_t>(peak, job.PeakProcessMemoryUsed);
  }
  outcome.peak_rss_kib = long(peak >> 10);
  stop();
  return outcome;
}

int serve_as_worker(std::span<const worker_task* const> tasks, int argc, wchar_t** argv) {
  if (argc != 6) return 2;
  const std::string name = narrow_path(argv[1]);
  const worker_task* task = nullptr;
  for (const worker_task* t : tasks) {
    if (name == t->name) task = t;
  }
  const HANDLE mapping = handle_from(argv[2]), request = handle_from(argv[3]),
               result = handle_from(argv[4]), parent = handle_from(argv[5]);
  DWORD flags = 0;
  for (const HANDLE h : {mapping, request, result, parent}) {
    if (!h || !GetHandleInformation(h, &flags)) return 2;
  }
  if (!task) return 2;
  auto* shared = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (!shared) return 2;
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  const HANDLE awaited[2] = {request, parent};
  for (;;) {
    const DWORD woke = WaitForMultipleObjects(2, awaited, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0) return 0;  // the tool has ended
    try {
      task->serve(shared);
    } catch (...) {
      ExitProcess(threw_status);
    }
    SetEvent(result);
  }
}

}  // namespace iconmill
