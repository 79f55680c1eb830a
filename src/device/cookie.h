// The cookie MACs that guard handshakes: mac1 proves knowledge of the responder's public key, mac2
// (under load) that the sender can receive at its address.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "device/clock.h"
#include "device/crypto.h"
#include "device/endpoint.h"
#include "device/messages.h"

namespace device {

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
