// Inside the device: the device core that owns peers, indices, the data-path stages and their threads.
//
// Data path. The TUN reader reads a batch of packets, routes each to a peer by destination, and the
// peer assigns counters under its staging lock and queues batches twice: on its own ordered queue
// and on the shared crypto queue. Crypto workers (one per core) encrypt a whole batch, mark it done
// and drain the peer's ordered queue, so each peer's packets leave in order while different batches
// are encrypted in parallel. Receiving is the mirror image: receiver threads read datagram batches,
// hand handshake messages to the handshake workers and transport messages, grouped by keypair, to
// the crypto queue and the peer's inbound ordered queue; the in-order stage checks counters
// against the replay window, checks source addresses and writes the packets to the TUN device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "device/allowed_ips.h"
#include "device/awg/params.h"
#include "device/cookie.h"
#include "device/device.h"
#include "device/index_table.h"
#include "device/noise.h"
#include "device/obfuscation/obfuscation.h"
#include "device/peer.h"
#include "device/queues.h"
#include "device/ratelimiter.h"

namespace device {

class DeviceCore : public Device, public SocketBinder {
 public:
  DeviceCore(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Options options);
  ~DeviceCore() override;

  // Device
  base::Result<void> Up() override;
  base::Result<void> Down() override;
  void Close() override;
  void Wait() override;
  bool IsClosed() const override { return closed_.load() || failed_.load(); }
  base::Result<void> UapiSet(std::string_view config) override;
  std::string UapiGet() override;
  void UapiHandle(int fd) override;
  SocketBinder& Binder() override { return *this; }

  // SocketBinder
  base::Result<void> BindSocketToInterface4(uint32_t ifindex, bool blackhole) override;
  base::Result<void> BindSocketToInterface6(uint32_t ifindex, bool blackhole) override;

  // Shared with peers.
  const Logger& log() const { return log_; }
  Clock& clock() { return *clock_; }
  BufferPool& pool() { return pool_; }
  Bind& bind() { return *bind_; }
  IndexTable& indices() { return indices_; }
  bool IsUp() const { return up_.load(std::memory_order_acquire); }
  int mtu() const { return mtu_.load(std::memory_order_relaxed); }
  // Hands a batch (already on its peer's ordered queue) to the crypto workers, or does it at once
  // on the calling thread when it is small and the workers are idle.
  void QueueCrypto(WorkBatch* b);
  void FreeBatch(WorkBatch* b);
  WorkBatch* NewBatch();
  // Source-address check of the in-order receive stage.
  bool AllowedSource(const Peer* peer, const uint8_t* packet, size_t len, Family family) const;
  // The send routine: every datagram to a peer or to a handshake's source leaves here, the batch
  // obfuscated as a whole when obfs_psk is set. Nothing of the batch is sent when that fails. The
  // local source of `ep` is cleared when the system refused it (see Bind::Send).
  base::Result<void> SendToEndpoint(std::span<const Bytes> bufs, Endpoint& ep);
  // The AmneziaWG parameters in force (never null); replaced whole by a UAPI set.
  std::shared_ptr<const awg::Params> awg() const { return awg_.load(std::memory_order_acquire); }
  obfuscation::Settings& obfs() { return obfs_; }
  void WriteToTun(std::span<Packet> pkts);

  // Handshake messages (handshake.cpp): the Noise unit with this device's identity and indices.
  base::Result<void> CreateInitiation(Peer& peer, uint8_t msg[kMessageInitiationSize]);
  std::shared_ptr<Peer> ConsumeInitiation(const uint8_t* msg);
  base::Result<void> CreateResponse(Peer& peer, uint8_t msg[kMessageResponseSize]);
  std::shared_ptr<Peer> ConsumeResponse(const uint8_t* msg);
  std::shared_ptr<Keypair> BeginSymmetricSession(Peer& peer);

  // For tests.
  std::shared_ptr<Peer> LookupPeer(const Key& pub) const;
  size_t PeerCount() const;
  size_t HandshakeQueueLength() const { return handshake_queue_.Size(); }
  // Treats every handshake message as arriving under load (cookie replies, rate limit).
  void ForceUnderLoad(bool on) { force_under_load_ = on; }
  void ProcessDatagrams(std::span<Datagram> dgrams);

 private:
  struct HandshakeJob {
    Packet pkt;  // the message, padding stripped
    Endpoint from;
    awg::MsgType type = awg::MsgType::kInitiation;
  };
  static constexpr size_t kHandshakeQueueSize = 1024;
  static constexpr size_t kUnderLoadThreshold = kHandshakeQueueSize / 8;
  // Or when more than kUnderLoadPerWindow handshake messages came within kUnderLoadWindow (2,000
  // a second: a thousand peers rekeying every two minutes send about ten a second), so that a flood
  // the workers could still take with a Diffie-Hellman each gets cookie replies instead.
  static constexpr auto kUnderLoadWindow = std::chrono::milliseconds(100);
  static constexpr uint32_t kUnderLoadPerWindow = 200;
  // How long the device stays under load after either was last seen.
  static constexpr auto kUnderLoadAfterTime = std::chrono::seconds(1);
  // Packets in flight (InflightLimit) at which the readers wait: enough to keep every worker busy,
  // few enough that buffers in flight stay a few megabytes.
  static constexpr size_t kMaxInflightPackets = 1024;

  void StartWorkers();
  void StopThreads();
  void TunReader();
  base::Result<size_t> ReadTunLocked(std::vector<std::shared_ptr<Peer>>& peers, size_t max);
  void ReadTunNow();
  void Receiver(Bind::ReceiveFunc fn);
  void CryptoWorker();
  void ProcessBatch(WorkBatch* b);
  void HandshakeWorker();
  // Under load (cookie replies before any Diffie-Hellman, then the per-source rate limit): while the
  // handshake queue holds kUnderLoadThreshold jobs or handshakes come faster than
  // kUnderLoadPerWindow per kUnderLoadWindow, and for kUnderLoadAfterTime after. Called once per
  // handshake message.
  bool UnderLoad();
  void HandleHandshake(HandshakeJob& job, bool under_load);
  base::Result<void> OpenBindLocked();
  void CloseBindLocked();
  base::Result<void> SetPrivateKeyLocked(const Key& key);
  void RemovePeerLocked(const std::shared_ptr<Peer>& peer);
  void RemoveAllPeersLocked();

  friend class UapiSetter;

  Options options_;
  Logger log_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Tun> tun_;
  std::unique_ptr<Bind> bind_;
  BufferPool pool_;

  // Serialises configuration changes and up/down.
  std::mutex ipc_mu_;

  mutable std::shared_mutex static_mu_;
  StaticIdentity identity_;  // guarded by static_mu_
  CookieChecker cookie_checker_;
  RateLimiter ratelimiter_;

  std::atomic<std::shared_ptr<const awg::Params>> awg_{std::make_shared<const awg::Params>()};
  obfuscation::Settings obfs_;

  mutable std::shared_mutex peers_mu_;
  std::map<Key, std::shared_ptr<Peer>> peers_;

  mutable std::shared_mutex allowed_mu_;
  PrefixTable<Peer> allowed_ips_;

  IndexTable indices_;

  // Forgets the remembered local source of every peer's endpoint of the family.
  void ForgetSources(Family family);
  // A packet read from the TUN device that is one of this device's own datagrams (from its listen
  // port to a peer's endpoint): the route of that datagram led back into the device, and sending
  // it on would loop for ever. Called by the TUN reader with allowed_mu_ held.
  bool IsOwnDatagram(const uint8_t* pkt, size_t len);
  std::atomic<uint16_t> own_port_{0};     // the listen port while the sockets are open
  std::atomic<int64_t> loop_logged_{0};   // Mono ticks of the last loop message
  base::Result<void> BindSocketToInterface(Family family, uint32_t ifindex, bool blackhole);
  std::mutex binder_mu_;
  uint32_t bound_if_[2] = {0, 0};  // guarded by binder_mu_: v4, v6 as last bound
  bool blackholed_[2] = {false, false};

  // Sockets, guarded by ipc_mu_.
  uint16_t listen_port_ = 0;
  uint32_t fwmark_ = 0;
  bool bind_open_ = false;
  std::vector<std::jthread> receivers_;

  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> failed_{false};  // the TUN device failed; Wait returns
  std::atomic<bool> force_under_load_{false};
  std::atomic<int64_t> under_load_until_{0};  // Mono ticks
  std::atomic<int64_t> window_start_{0};      // Mono ticks
  std::atomic<uint32_t> window_count_{0};
  std::atomic<int> mtu_{1420};
  std::mutex closed_mu_;
  std::condition_variable closed_cv_;

  WorkQueue<WorkBatch*> crypto_queue_;
  std::atomic<int> inline_active_{0};  // batches being done by QueueCrypto on callers' threads
  InflightLimit inflight_;
  WorkQueue<HandshakeJob> handshake_queue_;
  std::vector<std::jthread> workers_;
  std::vector<std::jthread> handshake_workers_;
  std::jthread tun_reader_;

  // Reading the TUN device: by its reader thread, or by a thread that just wrote to it.
  struct TunGroup {
    Peer* raw = nullptr;
    std::vector<Packet> pkts;
  };
  std::mutex tun_read_mu_;
  std::vector<Packet> tun_pkts_;       // guarded by tun_read_mu_
  std::vector<TunGroup> tun_groups_;  // guarded by tun_read_mu_; lists kept for their capacity

  std::mutex batch_pool_mu_;
  std::vector<WorkBatch*> batch_pool_;
};

}  // namespace device
