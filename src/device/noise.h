// The Noise_IKpsk2 handshake as a unit: it works on a static identity, one peer's handshake state
// and the index table it is given, and touches nothing else (no device, no threads, no clock of its
// own), so that a test can run both sides of a handshake in one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "device/clock.h"
#include "device/crypto.h"
#include "device/index_table.h"
#include "device/keypair.h"
#include "device/messages.h"

namespace device {

// The chaining key and hash every handshake starts from: HASH(construction) and
// HASH(chaining key || identifier).
const uint8_t* InitialChainKey();
const uint8_t* InitialHash();

// TAI64N of a wall-clock time: 8 bytes of TAI seconds (big-endian, offset 2^62) and 4 bytes of
// nanoseconds, rounded down so that the timestamp does not reveal the exact clock.
std::array<uint8_t, 12> Tai64n(Wall t);

// The local side's static key pair.
struct StaticIdentity {
  Key private_key{};
  Key public_key{};
  bool has_private_key = false;
  ~StaticIdentity() { Wipe(private_key); }
};

enum class HandshakeState { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };

// One peer's handshake: its identity toward us (remote static, preshared key, the precomputed
// static-static secret), the exchange in flight, and the anti-replay state of its initiations.
struct Handshake {
  std::mutex mu;
  HandshakeState state = HandshakeState::kZeroed;
  uint8_t hash[kHashSize]{};
  uint8_t chain_key[kHashSize]{};
  Key preshared_key{};
  Key local_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Key remote_static{};
  Key remote_ephemeral{};
  Key precomputed_static_static{};  // DH(our static, their static); zero when unusable
  std::array<uint8_t, 12> last_timestamp{};
  std::optional<Mono> last_initiation_consumption;
  std::optional<Mono> last_sent_handshake;

  // Sets the precomputed secret for `self` (zero when `self` has no key or the DH is unusable).
  // The caller holds `mu`.
  void Precompute(const StaticIdentity& self);
  // Forgets the in-flight handshake (keys of the exchange), keeping identity and anti-replay state.
  void Clear() {
    Wipe(hash);
    Wipe(chain_key);
    Wipe(local_ephemeral);
    Wipe(remote_ephemeral);
    local_index = 0;
    remote_index = 0;
    state = HandshakeState::kZeroed;
  }
  ~Handshake() {
    Clear();
    Wipe(preshared_key);
    Wipe(precomputed_static_static);
  }
};

// The first half of consuming an initiation: what decrypting it with our static key gave, among it
// the initiator's static key, by which the caller finds the peer's handshake.
struct OpenedInitiation {
  uint8_t hash[kHashSize]{};
  uint8_t chain_key[kHashSize]{};
  Key remote_ephemeral{};
  Key remote_static{};
  ~OpenedInitiation() {
    Wipe(hash);
    Wipe(chain_key);
  }
};

// Every function locks `hs.mu` itself. `owner` is the peer a new index names in `indices`.
namespace noise {

// Writes an initiation to `hs.remote_static` (mac1 and mac2 left zero); `hs` then waits for the response.
base::Result<void> CreateInitiation(const StaticIdentity& self, Handshake& hs, IndexTable& indices,
                                    const std::shared_ptr<Peer>& owner, Wall now, uint8_t msg[kMessageInitiationSize]);
// Decrypts the initiator's static key; nullopt when the message is not for `self`.
std::optional<OpenedInitiation> OpenInitiation(const StaticIdentity& self, const uint8_t* msg);
// Completes consuming an initiation with the handshake of the peer `opened.remote_static` names.
// False for a bad timestamp, a replayed or too early initiation (the handshake then stays as it was).
bool ConsumeInitiation(const OpenedInitiation& opened, Handshake& hs, const uint8_t* msg, Mono now);
// Writes the response to a consumed initiation (mac1 and mac2 left zero).
base::Result<void> CreateResponse(Handshake& hs, IndexTable& indices, const std::shared_ptr<Peer>& owner,
                                  uint8_t msg[kMessageResponseSize]);
// Consumes a response to the initiation `hs` made (the caller found `hs` by the receiver index).
bool ConsumeResponse(const StaticIdentity& self, Handshake& hs, const uint8_t* msg);
// The transport keypair of a completed handshake (response created or consumed), which takes over
// the handshake's index; nullptr in any other state. The handshake is cleared.
std::shared_ptr<Keypair> DeriveKeypair(Handshake& hs, IndexTable& indices, Mono now);

}  // namespace noise
}  // namespace device
