// Addresses from the page: the files its requests name, and the addresses it asks to open in the
// browser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto path = shell::PagePathFor(text);
  if (path && path->empty()) __builtin_trap();  // the root maps to index.html, never to ""
  (void)shell::IsBrowserURLAllowed(text);
  return 0;
}
