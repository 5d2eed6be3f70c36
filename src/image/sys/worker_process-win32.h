#pragma once
// The Windows side of bounded_child.h: the worker is a program of its own,
// iconmill-worker.exe, beside the tool. It reads nothing a user could set,
// neither options nor the environment: the tool starts it with the name of
// its task and the numbers of the handles it inherited (the shared memory,
// the two events, the tool's own process), and it serves requests until the
// tool ends. Started by hand it finds no such handles and exits.

#include <span>

#include "image/sys/bounded_child.h"

namespace iconmill {

// The worker's main: serves the task of `tasks` named on its command line.
// Returns its exit status: 0 when the tool ended the run, 2 when it was not
// started by the tool.
int serve_as_worker(std::span<const worker_task* const> tasks, int argc, wchar_t** argv);

// The worker program's file name, looked for in the tool's own folder.
// Tests that start workers of their own set it before the first request.
extern const wchar_t* worker_program;

}  // namespace iconmill
