#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "image/sys/pages.h"
#include "image/sys/pixel_memory.h"

namespace iconmill {

namespace {

constexpr size_t huge_page = size_t{2} << 20;

size_t whole_huge_pages(size_t bytes) { return (bytes + huge_page - 1) / huge_page * huge_page; }

}  // namespace

const size_t mapped_buffer_min = huge_page;

size_t mapped_length(size_t bytes) { return whole_huge_pages(bytes); }

void* map_pages(size_t bytes) {
  if (bytes > SIZE_MAX - 2 * huge_page) throw std::bad_alloc();
  // Mapped with a huge page to spare, then trimmed to a huge-page boundary:
  // only aligned 2 MiB ranges can be backed by huge pages.
  const size_t length = whole_huge_pages(bytes);
  void* mapped =
      mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
  if (aligned > start) munmap(mapped, aligned - start);
  const uintptr_t end = start + length + huge_page;
  if (end > aligned + length)
    munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  void* memory = reinterpret_cast<void*>(aligned);
  // Huge pages for the whole 2 MiB ranges only: the tail stays in small pages,
  // so a buffer just over a boundary (a picture plus a row of PNG filter
  // bytes) does not grow by most of a huge page when it is touched. A hint:
  // without huge pages it simply has no effect.
  madvise(memory, bytes / huge_page * huge_page, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  // All of a buffer is written, so its pages are made in one call rather
  // than one fault at a time (Linux 5.14 and later; a hint elsewhere).
  madvise(memory, bytes, MADV_POPULATE_WRITE);
#endif
  return memory;
}

void unmap_pages(void* memory, size_t length) noexcept { munmap(memory, length); }

void prepare_memory() {
  // Allocations up to 32 MiB from the heap, which grows in large steps and
  // keeps what it has, and whose first megabytes are backed by huge pages:
  // the scaler's and the encoders' many small buffers then share pages that
  // are already there. A fresh small page costs a fault of about 10 us on
  // the virtual machines this was measured on, more than filling it; a
  // 1024 px conversion took 130 faults this way instead of 270, and a tenth
  // less time. Buffers of 2 MiB and more still get mappings of their own.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
  const uintptr_t before = reinterpret_cast<uintptr_t>(sbrk(0));
  void* volatile room = malloc(4 << 20);  // grows the heap, which keeps the room
  free(room);
  const uintptr_t after = reinterpret_cast<uintptr_t>(sbrk(0));
  const uintptr_t start = (before + huge_page - 1) / huge_page * huge_page;
  const uintptr_t end = after / huge_page * huge_page;
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace iconmill
