#pragma once
// Memory for pictures. A decoded picture is the one large buffer of a
// conversion, and touching it page by page costs more than decoding it on
// some machines (a thousand 4 KiB page faults for a 1024 px picture), so
// buffers of 2 MiB and more get memory of their own, marked for transparent
// huge pages where the system has them, and the last such buffer released
// is kept for the next request that fits in it. pixel_memory-posix.cc and
// pixel_memory-win32.cc hold the two systems' ways.
//
// The table of mapped buffers and the kept spare are process-wide and have
// no lock: pixel memory is for one conversion at a time, on one thread.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace iconmill {

// Called once at start: sets up the heap so that the many small buffers of a
// conversion share pages that are already there.
void prepare_memory();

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

// A buffer of pixel memory for scratch work, not zeroed.
class scratch_buffer {
 public:
  explicit scratch_buffer(size_t bytes)
      : data_(static_cast<uint8_t*>(allocate_pixel_memory(bytes))), size_(bytes) {}
  ~scratch_buffer() { free_pixel_memory(data_, size_); }
  scratch_buffer(const scratch_buffer&) = delete;
  scratch_buffer& operator=(const scratch_buffer&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

}  // namespace iconmill
