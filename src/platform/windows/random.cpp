/*
 * Fills a buffer from the system's preferred random generator, in pieces of at most 2^30 bytes
 * because each call takes a ULONG length.
 */
#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "base/format.h"

namespace platform {

base::Error RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(out.size(), 1u << 30));
    NTSTATUS status = BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return base::Errorf("BCryptGenRandom: status 0x%08x", static_cast<uint32_t>(status));
    out = out.subspan(n);
  }
  return {};
}

}  // namespace platform
