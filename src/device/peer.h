// A peer: its identity, handshake and keypairs, staged packets, the in-order send and receive
// stages and its timers. Lifecycle and keys in peer.cpp, sending in send.cpp, receiving in
// receive.cpp, timers in timers.cpp, handshake messages in handshake.cpp.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "device/awg/params.h"
#include "device/clock.h"
#include "device/cookie.h"
#include "device/endpoint.h"
#include "device/io.h"
#include "device/keypair.h"
#include "device/noise.h"
#include "device/queues.h"

namespace device {

class DeviceCore;
class Peer;

// Packets of one peer and one keypair, encrypted or decrypted together by one worker.
struct WorkBatch {
  static constexpr size_t kMaxPackets = 64;
  enum class Kind : uint8_t { kEncrypt, kDecrypt };
  struct Elem {
    Packet pkt;             // outbound: the IP packet (len 0 for a keepalive); inbound: the message
    uint64_t counter = 0;
    bool ok = false;
    Endpoint from;          // inbound only
  };
  Kind kind = Kind::kEncrypt;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  std::vector<Elem> elems;
  std::atomic<bool> done{false};
  uint32_t inflight = 0;  // packets counted in the device's in-flight limit until freed
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  static std::shared_ptr<Peer> Create(DeviceCore& dev, const Key& public_key);
  ~Peer();

  DeviceCore& dev;
  const Key public_key;
  Handshake handshake;
  Keypairs keypairs;
  CookieGenerator cookies;

  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<int64_t> last_handshake_ns{0};  // wall clock, 0 before the first handshake
  std::atomic<uint32_t> persistent_keepalive{0};  // seconds

  std::string Name() const;  // "peer(ABCD…WXYZ)"

  void SetEndpoint(const Endpoint& ep);
  Endpoint GetEndpoint() const;
  // Forgets the endpoint's local source when the endpoint is still `ep` (the system refused that
  // source, the sockets were bound to another link, or a handshake went unanswered).
  void ForgetSourceOf(const Endpoint& ep);
  void ForgetSource();

  void Start();
  void Stop();
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  // Forgets the handshake and every keypair (their indices too).
  void ZeroKeys();
  void ExpireCurrentKeypairs();

  // Sends a batch to the peer's current endpoint through the device's send routine; tx_bytes grows
  // by the batch's size (before the outer obfuscation) once the send succeeded.
  base::Result<void> SendBuffers(std::span<const Bytes> bufs);
  void SendHandshakeInitiation(bool is_retry);
  void SendHandshakeResponse();
  void SendKeepalive();
  // Queues packets (buffers owned by the peer from now on) and sends what a keypair allows.
  void StagePackets(std::vector<Packet>& pkts);
  void SendStaged();
  void FlushStaged();
  // A transport message arrived with `kp`; rotates a confirmed next keypair. True when it did.
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp);
  // Takes a keypair fresh from a handshake: as current (initiator) or as next (responder, until
  // confirmed). Indices of keypairs it pushes out are deleted.
  void InstallKeypair(const std::shared_ptr<Keypair>& kp);
  void KeepKeyFreshReceiving();

  // In-order stages, run by the workers through the ordered queues.
  void DrainOutbound();
  void DrainInbound();
  OrderedQueue<WorkBatch> outbound;
  OrderedQueue<WorkBatch> inbound;

  // Timer hooks (timers.cpp), each with when to call it.
  void TimersDataSent();                         // call after sending a transport message with data
  void TimersDataReceived();                     // call after receiving a transport message with data
  void TimersAnyAuthenticatedPacketSent();       // call after sending any authenticated message
  void TimersAnyAuthenticatedPacketReceived();   // call after receiving any authenticated message
  void TimersHandshakeInitiated();               // call after sending a handshake initiation
  void TimersHandshakeComplete();                // call after a handshake completes (response consumed, or next keypair confirmed)
  void TimersSessionDerived();                   // call after deriving a new keypair
  void TimersAnyAuthenticatedPacketTraversal();  // call after sending or receiving any authenticated message
  void TimersStop();                             // call after the peer stops

  int handshake_attempts() const { return handshake_attempts_.load(); }

 private:
  Peer(DeviceCore& d, const Key& k);
  void OnRetransmitHandshake();
  void OnSendKeepalive();
  void OnNewHandshake();
  void OnZeroKeyMaterial();
  void OnPersistentKeepalive();
  void SendOutboundBatch(WorkBatch* b);
  void DeliverInboundBatch(WorkBatch* b);
  // A handshake message with its AmneziaWG padding, after the preamble datagrams when asked.
  base::Result<void> SendHandshakeMessage(const awg::Params& p, awg::MsgType type, Bytes msg, bool preamble,
                                          bool specials);

  std::atomic<bool> running_{false};
  mutable std::mutex endpoint_mu_;
  Endpoint endpoint_;

  std::mutex staged_mu_;
  std::deque<Packet> staged_;

  std::atomic<int> handshake_attempts_{0};
  std::atomic<bool> need_another_keepalive_{false};
  std::atomic<bool> sent_last_minute_handshake_{false};
  std::optional<Mono> specials_sent_;  // guarded by handshake.mu
  std::unique_ptr<Timer> retransmit_handshake_, send_keepalive_, new_handshake_, zero_key_material_, persistent_keepalive_timer_;
};

}  // namespace device
