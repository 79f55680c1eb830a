/*
 * Windows random source: SystemRandom fills buffers from the system-preferred CNG generator in
 * chunks of at most 2^30 bytes, and fork watching does nothing.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "device/obfuscation/obfuscation.h"

namespace device::obfuscation::detail {

bool SystemRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

void WatchForks(void (*)()) {}  // Windows does not fork

}  // namespace device::obfuscation::detail
