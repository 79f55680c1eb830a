// Noise_IKpsk2 handshake state, transport keypairs, and the cookie MACs that guard handshakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "device/clock.h"
#include "device/crypto.h"
#include "device/endpoint.h"
#include "device/messages.h"
#include "device/replay.h"

namespace device {

// The chaining key and hash every handshake starts from: HASH(construction) and
// HASH(chaining key || identifier).
const uint8_t* InitialChainKey();
const uint8_t* InitialHash();

// TAI64N of a wall-clock time: 8 bytes of TAI seconds (big-endian, offset 2^62) and 4 bytes of
// nanoseconds, rounded down so that the timestamp does not reveal the exact clock.
std::array<uint8_t, 12> Tai64n(Wall t);

// One session's keys. The send counter is taken atomically; the replay filter is used only by the
// peer's in-order receive stage.
struct Keypair {
  Key send_key{};
  Key recv_key{};
  std::atomic<uint64_t> send_nonce{0};
  ReplayFilter replay;
  Mono created{};
  bool is_initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  ~Keypair() {
    Wipe(send_key);
    Wipe(recv_key);
  }
};

// The previous, current and next keypairs of a peer. A responder keeps its new keypair as next until
// the initiator confirms it with its first transport message.
struct Keypairs {
  mutable std::mutex mu;
  std::shared_ptr<Keypair> previous, current, next;
  std::shared_ptr<Keypair> Current() const {
    std::lock_guard lk(mu);
    return current;
  }
};

enum class HandshakeState { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };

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

// The initiator's side of the cookie mechanism for one peer: MACs on outgoing handshake messages and
// the cookie from the peer's last cookie reply.
class CookieGenerator {
 public:
  void Init(const Key& peer_public);
  // Fills mac1 and mac2 of a handshake message (the last 32 bytes).
  void AddMacs(uint8_t* msg, size_t size, Mono now);
  // Takes the cookie from a reply to our last message; false when it does not decrypt.
  bool ConsumeReply(const uint8_t* reply, Mono now);

 private:
  std::mutex mu_;
  uint8_t mac1_key_[kHashSize]{};
  uint8_t cookie_key_[kHashSize]{};
  uint8_t cookie_[kMacSize]{};
  std::optional<Mono> cookie_time_;
  uint8_t last_mac1_[kMacSize]{};
  bool have_last_mac1_ = false;
};

// The responder's side: checks MACs of incoming handshake messages and makes cookie replies.
class CookieChecker {
 public:
  void Init(const Key& our_public);
  bool CheckMac1(const uint8_t* msg, size_t size) const;
  bool CheckMac2(const uint8_t* msg, size_t size, const Endpoint& src, Mono now);
  void CreateReply(uint8_t out[kMessageCookieReplySize], const uint8_t* msg, size_t size, uint32_t receiver_index,
                   const Endpoint& src, Mono now);

 private:
  void Cookie(uint8_t out[kMacSize], const Endpoint& src, Mono now);
  mutable std::shared_mutex mu_;
  uint8_t mac1_key_[kHashSize]{};
  uint8_t cookie_key_[kHashSize]{};
  std::mutex secret_mu_;
  uint8_t secret_[kHashSize]{};
  std::optional<Mono> secret_time_;
};

}  // namespace device
