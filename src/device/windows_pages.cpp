#include <windows.h>

#include "device/pages.h"

namespace device {

// Committed pages are zero-filled on first touch, as anonymous mappings are elsewhere.
void* MapPages(size_t size) { return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void UnmapPages(void* pages, size_t) { VirtualFree(pages, 0, MEM_RELEASE); }

}  // namespace device
