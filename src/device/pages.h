// Anonymous memory from the system in whole pages, zeroed and made resident only when written.
#pragma once

#include <cstddef>

namespace device {

// `size` bytes, page-aligned; null when the system has none left.
void* MapPages(size_t size);
// Gives back what MapPages answered, with the same size.
void UnmapPages(void* pages, size_t size);

}  // namespace device
