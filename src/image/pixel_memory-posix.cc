#include <sys/mman.h>

#include <new>

#include "image/pixel_memory.h"

namespace iconmill {

namespace {

constexpr size_t huge_page = size_t{2} << 20;

size_t whole_huge_pages(size_t bytes) { return (bytes + huge_page - 1) / huge_page * huge_page; }

}  // namespace

void* allocate_pixel_memory(size_t bytes) {
  if (bytes < huge_page) return ::operator new(bytes);
  if (bytes > SIZE_MAX - 2 * huge_page) throw std::bad_alloc();
  // Mapped with a huge page to spare, then trimmed to a huge-page boundary:
  // only aligned 2 MiB ranges can be backed by huge pages.
  const size_t length = whole_huge_pages(bytes);
  void* mapped = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
  if (aligned > start) munmap(mapped, aligned - start);
  const uintptr_t end = start + length + huge_page;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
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

void free_pixel_memory(void* memory, size_t bytes) noexcept {
  if (bytes < huge_page) {
    ::operator delete(memory);
    return;
  }
  munmap(memory, whole_huge_pages(bytes));
}

}  // namespace iconmill
