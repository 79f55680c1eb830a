#include <pthread.h>
#include <sys/random.h>

#include <cerrno>

#include "device/obfuscation/obfuscation.h"

namespace device::obfuscation::detail {

bool SystemRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void WatchForks(void (*in_child)()) { pthread_atfork(nullptr, nullptr, in_child); }

}  // namespace device::obfuscation::detail
