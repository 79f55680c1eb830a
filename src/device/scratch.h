// Scratch state of one thread of the device: what the send and receive paths reuse batch after
// batch, and the transport AEAD's contexts. Each thread the device starts owns one for its whole
// life (a ThreadState in its body); code on it reaches it through ScratchRef. On a thread of
// someone else's (a caller of the device's API, a test) the outermost ScratchRef makes one for its
// call and frees it afterwards.
//
// There are no thread_local objects with destructors here on purpose: mingw-w64's runtime faults
// running those at thread exit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "device/io.h"

namespace device {

class Peer;
struct WorkBatch;
struct CryptoScratch;  // crypto.cpp

class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Makes a scratch the calling thread's until the guard ends.
  class Use {
   public:
    explicit Use(Scratch& s);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Scratch* previous_;
  };
  // The calling thread's scratch; null when it has none.
  static Scratch* Current();

  std::vector<std::shared_ptr<Peer>> tun_peers;       // DeviceCore::ReadTunNow
  std::vector<Bytes> send_bufs;                       // Peer::SendOutboundBatch
  std::vector<std::vector<uint8_t>> wrapped;          // DeviceCore::SendToEndpoint
  std::vector<Bytes> wrapped_views;
  std::vector<WorkBatch*> ready;                      // DeviceCore::ProcessDatagrams
  std::vector<std::span<uint8_t>> unwrapped;
  std::vector<Packet> to_tun;                         // Peer::DeliverInboundBatch
  // The AEAD contexts, made on first use.
  CryptoScratch& crypto();

 private:
  struct CryptoDeleter {
    void operator()(CryptoScratch* c) const;
  };
  std::unique_ptr<CryptoScratch, CryptoDeleter> crypto_;
};

// The calling thread's scratch, or one of the reference's own while no scratch is current.
class ScratchRef {
 public:
  ScratchRef() : s_(Scratch::Current()) {
    if (!s_) {
      own_.emplace();
      use_.emplace(*own_);
      s_ = &*own_;
    }
  }
  Scratch* operator->() const { return s_; }
  Scratch& operator*() const { return *s_; }

 private:
  Scratch* s_;
  std::optional<Scratch> own_;
  std::optional<Scratch::Use> use_;
};

// What one thread the device starts owns for its life: its name (as ps and top show it) and its
// scratch. Made first thing in the thread's body.
class ThreadState {
 public:
  explicit ThreadState(const char* name);
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

 private:
  Scratch scratch_;
  Scratch::Use use_;
};

}  // namespace device
