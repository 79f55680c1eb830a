// The adapter's stable identity, derived from the tunnel's name, keys and allowed IPs: two tunnels
// with the same name, interface key, peers and allowed IPs get the same identity, whatever the
// order of the peers and of the allowed IPs in the text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "conf/config.h"

namespace conf {

struct GUID {
  std::array<uint8_t, 16> bytes{};  // the Windows GUID structure in memory order

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", the first three groups read little-endian.
  std::string String() const;
  // The 16 bytes as 32 lower-case hexadecimal digits.
  std::string Hex() const;
  bool operator==(const GUID&) const = default;
};

// BLAKE2s-256 over a fixed label, the NFC tunnel name, the interface's public key, and the peers
// with their allowed IPs; the first 16 bytes of the digest. Sorts the peers (by public key) and
// each peer's allowed IPs (by address width, prefix length, address) in place.
GUID DeterministicGUID(Config& c);

}  // namespace conf
