/*
 * Maps anonymous private read-write pages with mmap, returning null on failure, and unmaps them.
 */
#include <sys/mman.h>

#include "device/pages.h"

namespace device {

void* MapPages(size_t size) {
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : m;
}

void UnmapPages(void* pages, size_t size) { ::munmap(pages, size); }

}  // namespace device
