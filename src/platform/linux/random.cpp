/*
 * Fills a buffer from the kernel's random source.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/format.h"

namespace platform {

// Loops because getrandom may return fewer bytes than asked or be cut off by a signal. An empty
// span succeeds without any call.
base::Error RandomBytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("getrandom: %s", base::ErrnoText(errno));
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace platform
