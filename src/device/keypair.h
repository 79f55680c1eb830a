// Transport keypairs: one session's keys, and a peer's previous, current and next sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "device/clock.h"
#include "device/crypto.h"
#include "device/replay.h"

namespace device {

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

}  // namespace device
