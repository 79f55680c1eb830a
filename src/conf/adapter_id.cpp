/*
 * Derives a tunnel's adapter GUID by feeding a BLAKE2s-256 state, through Hasher, a fixed label,
 * the tunnel name, the interface public key, and the peers with their allowed IPs. Each part is
 * framed: numbers are fixed little-endian words, and strings carry a length prefix.
 * DeterministicGUID sorts peers and prefixes in the caller's Config before hashing, so that text
 * order does not change the digest. It keeps the first 16 of the 32 digest bytes. GUID formats
 * those bytes either in the registry brace form or as plain hex.
 */
#include "conf/adapter_id.h"

#include <blake2.h>
#include <sodium.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/format.h"
#include "base/hex.h"

namespace conf {
namespace {

// Part of every identity ever derived: never change it.
constexpr std::string_view kLabel = "Brenvo tunnel adapter identity - deterministic GUID v1.";
static_assert(kLabel.size() == 55);

class Hasher {
 public:
  // The digest length is BLAKE2S_OUTBYTES, 32 bytes, matching the array that Sum fills.
  Hasher() { blake2s_init(&state_, BLAKE2S_OUTBYTES); }
  void Bytes(const void* p, size_t n) { blake2s_update(&state_, static_cast<const uint8_t*>(p), n); }
  void Number(uint32_t v) {
    // The byte order is fixed, so a given count hashes the same on every host whatever its native
    // order.
    uint8_t le[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 24)};
    Bytes(le, 4);
  }
  // NFC bytes with a 32-bit length in front; text that is not UTF-8 goes in as it is.
  void String(std::string_view s) {
    utf8proc_uint8_t* nfc = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                      static_cast<utf8proc_ssize_t>(s.size()), &nfc,
                                      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n >= 0) {
      // The length prefix keeps consecutive strings apart: "ab" followed by "c" and "a" followed
      // by "bc" hash differently.
      Number(static_cast<uint32_t>(n));
      Bytes(nfc, static_cast<size_t>(n));
    } else {
      Number(static_cast<uint32_t>(s.size()));
      Bytes(s.data(), s.size());
    }
    // free accepts a null pointer, so this one call covers both the success and the failure
    // branch.
    std::free(nfc);
  }
  void Key(const conf::Key& k) { Bytes(k.data(), k.size()); }
  std::array<uint8_t, 32> Sum() {
    std::array<uint8_t, 32> out;
    blake2s_final(&state_, out.data(), out.size());
    return out;
  }

 private:
  blake2s_state state_;
};

}  // namespace

std::string GUID::String() const {
  const auto& b = bytes;
  // The first three groups are read little-endian: bytes 01 02 03 04 give d1 = 0x04030201, printed
  // "04030201".
  uint32_t d1 = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                static_cast<uint32_t>(b[3]) << 24;
  unsigned d2 = b[4] | b[5] << 8, d3 = b[6] | b[7] << 8;
  return base::Format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", d1, d2, d3, b[8], b[9], b[10], b[11], b[12],
                      b[13], b[14], b[15]);
}

std::string GUID::Hex() const { return base::HexEncode(bytes); }

GUID DeterministicGUID(Config& c) {
  // libsodium must be initialised before crypto_scalarmult_curve25519_base is used, so a failed
  // init aborts instead of hashing.
  if (sodium_init() < 0) std::abort();
  Hasher h;
  h.Bytes(kLabel.data(), kLabel.size());
  h.String(c.Name);
  conf::Key pub{};
  // Only the public key derived from the private key enters the hash, so the GUID follows the key
  // pair without exposing the secret.
  crypto_scalarmult_curve25519_base(pub.data(), c.Interface.PrivateKey.data());
  h.Key(pub);
  // The peer count, and each peer's prefix count below, go in before their entries, so entries
  // cannot shift from one peer to the next without changing the digest.
  h.Number(static_cast<uint32_t>(c.Peers.size()));
  std::sort(c.Peers.begin(), c.Peers.end(), [](const Peer& a, const Peer& b) { return a.PublicKey < b.PublicKey; });
  for (auto& p : c.Peers) {
    h.Key(p.PublicKey);
    h.Number(static_cast<uint32_t>(p.AllowedIPs.size()));
    std::sort(p.AllowedIPs.begin(), p.AllowedIPs.end(), [](const base::IpPrefix& a, const base::IpPrefix& b) {
      if (a.addr.len != b.addr.len) return a.addr.len < b.addr.len;
      if (a.bits != b.bits) return a.bits < b.bits;
      return std::lexicographical_compare(a.addr.bytes.begin(), a.addr.bytes.begin() + a.addr.len, b.addr.bytes.begin(),
                                          b.addr.bytes.begin() + b.addr.len);
    });
    // Each prefix is hashed as its text form, which goes through the same NFC-and-length framing
    // as the name.
    for (const auto& a : p.AllowedIPs) h.String(a.String());
  }
  auto sum = h.Sum();
  GUID g;
  std::memcpy(g.bytes.data(), sum.data(), g.bytes.size());
  return g;
}

}  // namespace conf
