#pragma once
// Pages mapped for one large pixel buffer: the system's part of
// pixel_memory.h (pixel_memory-posix.cc, pixel_memory-win32.cc).

#include <cstddef>

namespace iconmill {

// Buffers of this many bytes and more get pages of their own; smaller ones
// come from the heap.
extern const size_t mapped_buffer_min;

// The length of the mapping that holds `bytes`.
size_t mapped_length(size_t bytes);

// Maps mapped_length(bytes) bytes of fresh memory. Throws std::bad_alloc.
void* map_pages(size_t bytes);

void unmap_pages(void* memory, size_t length) noexcept;

}  // namespace iconmill
