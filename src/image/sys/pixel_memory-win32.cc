#include <new>

#include "image/sys/pixel_memory.h"

namespace iconmill {

// Large pages on Windows need a privilege that ordinary users lack; the
// ordinary heap serves.
void* allocate_pixel_memory(size_t bytes) { return ::operator new(bytes); }

void prepare_memory() {}

void free_pixel_memory(void* memory, size_t) noexcept { ::operator delete(memory); }

}  // namespace iconmill
