// The 32-byte key of the tunnel's cryptography (Curve25519 private and public keys, preshared
// keys, the packet obfuscation key).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr size_t kKeySize = 32;
using Key = std::array<uint8_t, kKeySize>;

}  // namespace base
