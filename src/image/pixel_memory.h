#pragma once
// Memory for pictures. A decoded picture is the one large buffer of a
// conversion, and touching it page by page costs more than decoding it on
// some machines (a thousand 4 KiB page faults for a 1024 px picture), so
// buffers of 2 MiB and more get memory of their own, marked for transparent
// huge pages where the system has them. pixel_memory-posix.cc and
// pixel_memory-win32.cc hold the two systems' ways.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace iconmill {

// Never returns null: throws std::bad_alloc.
void* allocate_pixel_memory(size_t bytes);
// `bytes` is what was asked of allocate_pixel_memory().
void free_pixel_memory(void* memory, size_t bytes) noexcept;

template <class T>
struct pixel_allocator {
  using value_type = T;
  pixel_allocator() = default;
  template <class U>
  pixel_allocator(const pixel_allocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_pixel_memory(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { free_pixel_memory(p, n * sizeof(T)); }
  friend bool operator==(const pixel_allocator&, const pixel_allocator&) { return true; }
};

using pixel_buffer = std::vector<uint8_t, pixel_allocator<uint8_t>>;

}  // namespace iconmill
