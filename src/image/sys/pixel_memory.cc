// The bookkeeping of large pixel buffers, the same on every system: which
// mapped buffers are in use, and the last one released, kept for the next
// request that fits in it. pixel_memory-posix.cc and pixel_memory-win32.cc
// map and unmap the pages (pages.h).

#include "image/sys/pixel_memory.h"

#include <new>

#include "image/sys/pages.h"

namespace iconmill {

namespace {

// Mapped buffers in use, with their mapped lengths: a buffer handed out
// again for a smaller request is freed with the smaller size.
struct mapping {
  void* memory = nullptr;
  size_t length = 0;
};
mapping in_use[8];

// The last mapped buffer released, kept with its pages for the next request
// that fits in it: the next picture of a batch, or the encoder's buffers
// after the decoder's. Touching fresh memory costs a page fault per 4 KiB,
// which on some virtual machines costs more than filling the page.
mapping spare;

// False when the table is full: the buffer is then freed by its own size.
bool track(void* memory, size_t length) {
  for (mapping& m : in_use) {
    if (!m.memory) {
      m = {memory, length};
      return true;
    }
  }
  return false;
}

}  // namespace

void* allocate_pixel_memory(size_t bytes) {
  if (spare.memory && bytes <= spare.length && track(spare.memory, spare.length)) {
    void* memory = spare.memory;
    spare = {};
    return memory;
  }
  if (bytes < mapped_buffer_min) return ::operator new(bytes);
  const size_t length = mapped_length(bytes);
  void* memory = map_pages(bytes);
  track(memory, length);
  return memory;
}

void free_pixel_memory(void* memory, size_t bytes) noexcept {
  size_t length = 0;
  for (mapping& m : in_use) {
    if (m.memory == memory) {
      length = m.length;
      m = {};
    }
  }
  if (length == 0) {
    if (bytes < mapped_buffer_min) {
      ::operator delete(memory);
      return;
    }
    length = mapped_length(bytes);
  }
  if (spare.length >= length) {
    unmap_pages(memory, length);
    return;
  }
  if (spare.memory) unmap_pages(spare.memory, spare.length);
  spare = {memory, length};
}

}  // namespace iconmill
