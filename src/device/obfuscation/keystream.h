// The per-datagram keystreams of the obfuscation layer, BLAKE2s-256 of the 32-byte key followed by
// an 8-byte salt, for several datagrams at once: the 40 bytes are one BLAKE2s block, so each
// keystream is one compression, and up to kKeystreamLanes of them run side by side in the lanes
// of vector registers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace device::obfuscation {

inline constexpr size_t kKeystreamLanes = 8;

// out[i] = BLAKE2s-256(key || salts[i][0..8)) for i < count (count <= kKeystreamLanes).
void Keystreams(const std::array<uint8_t, 32>& key, const uint8_t* const* salts, size_t count,
                std::array<uint8_t, 32>* out);

}  // namespace device::obfuscation
