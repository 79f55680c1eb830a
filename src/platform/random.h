// Random bytes from the kernel.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace platform {

// Fills `out` from the kernel's random source (blocking only until it is seeded, at start-up),
// or "getrandom: reason".
base::Error RandomBytes(std::span<uint8_t> out);

}  // namespace platform
