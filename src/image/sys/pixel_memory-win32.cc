#include <windows.h>

#include <new>

#include "image/sys/pages.h"
#include "image/sys/pixel_memory.h"

namespace iconmill {

namespace {

// VirtualAlloc reserves in steps of 64 KiB.
constexpr size_t granularity = size_t{64} << 10;

}  // namespace

// The heap gives blocks of about 512 KiB and more pages of their own, which
// it returns when they are freed, so that the next picture of a batch would
// pay for fresh pages again (on Wine, an mmap and a fault a page): such
// buffers are mapped here instead and kept as pixel_memory.cc's spare.
// Large pages need a privilege that ordinary users lack.
const size_t mapped_buffer_min = size_t{512} << 10;

size_t mapped_length(size_t bytes) { return (bytes + granularity - 1) / granularity * granularity; }

void* map_pages(size_t bytes) {
  if (bytes > SIZE_MAX - granularity) throw std::bad_alloc();
  void* memory =
      VirtualAlloc(nullptr, mapped_length(bytes), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void unmap_pages(void* memory, size_t) noexcept { VirtualFree(memory, 0, MEM_RELEASE); }

void prepare_memory() {}

}  // namespace iconmill
