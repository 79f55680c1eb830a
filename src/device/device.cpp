// The device's lifecycle: creation, threads, up and down, sockets, close; the batch pool.
#include <algorithm>
#include <utility>

#include "device/core.h"
#include "device/scratch.h"

namespace device {

namespace {
// Upper bound on packets per tun read; the buffer is sized to the tun's batch size clamped to [1,
// 128].
constexpr size_t kMaxTunBatch = 128;
}  // namespace

std::unique_ptr<Device> Device::Create(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Options options) {
  return std::make_unique<DeviceCore>(std::move(tun), std::move(bind), std::move(options));
}

DeviceCore::DeviceCore(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Options options)
    : options_(std::move(options)), log_(options_.logger), tun_(std::move(tun)), bind_(std::move(bind)) {
  // Runs before any worker thread starts using the primitives.
  InitCrypto();
  clock_ = options_.clock ? options_.clock : std::make_shared<SystemClock>();
  // When the tun cannot report its MTU, mtu_ keeps its initial value.
  if (auto m = tun_->Mtu(); m.ok()) mtu_ = *m;
  StartWorkers();
}

DeviceCore::~DeviceCore() {
  Close();
  std::lock_guard lk(batch_pool_mu_);
  for (auto* b : batch_pool_) delete b;
}

void DeviceCore::StartWorkers() {
  // With no worker count set, uses the hardware concurrency, at least 1 because
  // hardware_concurrency may report 0; handshake workers are min(n, 2), so 8 workers give 2 and 1
  // worker gives 1.
  int n = options_.workers > 0 ? options_.workers : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] {
    ThreadState thread_state("awg-crypto");
    CryptoWorker();
  });
  int hs = std::min(n, 2);
  for (int i = 0; i < hs; ++i) handshake_workers_.emplace_back([this] {
    ThreadState thread_state("awg-handshake");
    HandshakeWorker();
  });
  // Sized before the reader thread starts, so the vector is never resized while that thread runs.
  tun_pkts_.resize(std::clamp<size_t>(tun_->BatchSize(), 1, kMaxTunBatch));
  tun_reader_ = std::jthread([this] {
    ThreadState thread_state("awg-tun-read");
    TunReader();
  });
}

// Idempotent under ipc_mu_; the bind is opened first, and if that fails up_ stays false. Peers are
// copied under the shared lock and started after it is released, so Start and SendKeepalive run
// without peers_mu_ held.
base::Result<void> DeviceCore::Up() {
  std::lock_guard lk(ipc_mu_);
  if (closed_) return base::errors::New("device closed");
  if (up_) return {};
  if (auto r = OpenBindLocked(); !r.ok()) return r;
  up_ = true;
  log_.Verbosef("Interface state was Down, requested Up, now Up");
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock pk(peers_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) {
    p->Start();
    if (p->persistent_keepalive.load() > 0) p->SendKeepalive();
  }
  return {};
}

base::Result<void> DeviceCore::Down() {
  std::lock_guard lk(ipc_mu_);
  if (!up_) return {};
  up_ = false;
  // The bind is closed and its receiver threads joined before the peers are stopped.
  CloseBindLocked();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock pk(peers_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) p->Stop();
  log_.Verbosef("Interface state was Up, requested Down, now Down");
  return {};
}

void DeviceCore::Close() {
  // exchange lets only the first caller proceed; later or concurrent calls return at once.
  if (closed_.exchange(true)) return;
  log_.Verbosef("Device closing");
  (void)Down();
  // Closing the tun and the queues wakes the threads blocked on them, so the joins below can
  // finish.
  tun_->Close();
  crypto_queue_.Close();
  handshake_queue_.Close();
  inflight_.Close();
  if (tun_reader_.joinable()) tun_reader_.join();
  for (auto& t : workers_) t.join();
  for (auto& t : handshake_workers_) t.join();
  workers_.clear();
  handshake_workers_.clear();
  while (auto job = handshake_queue_.TryPop()) pool_.Put(job->pkt.buf);
  // Batches never processed are still owned by their peers' ordered queues; a batch being done on
  // a caller's thread (QueueCrypto) is finished first.
  while (crypto_queue_.TryPop()) {
  }
  while (inline_active_.load() > 0) std::this_thread::yield();
  {
    std::lock_guard lk(ipc_mu_);
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::shared_lock pk(peers_mu_);
      for (auto& [k, p] : peers_) peers.push_back(p);
    }
    for (auto& p : peers) {
      p->Stop();
      // Flushing the ordered queues returns each batch, with its packet buffers and in-flight
      // count, through FreeBatch.
      p->outbound.Flush([this](WorkBatch* b) { FreeBatch(b); });
      p->inbound.Flush([this](WorkBatch* b) { FreeBatch(b); });
    }
    RemoveAllPeersLocked();
  }
  log_.Verbosef("Device closed");
  {
    // Taking closed_mu_ after closed_ is set means a Wait that has just tested its predicate is
    // already waiting before the notification.
    std::lock_guard lk(closed_mu_);
  }
  closed_cv_.notify_all();
}

void DeviceCore::Wait() {
  std::unique_lock lk(closed_mu_);
  closed_cv_.wait(lk, [&] { return closed_.load() || failed_; });
}

base::Result<void> DeviceCore::OpenBindLocked() {
  std::vector<Bind::ReceiveFunc> fns;
  // listen_port_ is passed in and replaced by the port Open reports.
  auto port = bind_->Open(listen_port_, fns);
  if (!port.ok()) return base::Error::WithPayload(base::Format("failed to open sockets: %v", port.error()), UapiError{EADDRINUSE});
  listen_port_ = *port;
  own_port_ = listen_port_;
  bind_open_ = true;
  if (fwmark_) {
    // A failed fwmark only logs; the bind stays open.
    if (auto r = bind_->SetMark(fwmark_); !r.ok()) log_.Errorf("Failed to set fwmark: %v", r.error());
  }
  for (auto& fn : fns) receivers_.emplace_back([this, fn] {
    ThreadState thread_state("awg-udp-recv");
    Receiver(fn);
  });
  log_.Verbosef("UDP bind has been updated");
  return {};
}

void DeviceCore::CloseBindLocked() {
  // Safe to call twice; receiver threads are joined only after bind_ is closed.
  if (!bind_open_) return;
  own_port_ = 0;
  bind_->Close();
  for (auto& t : receivers_) t.join();
  receivers_.clear();
  bind_open_ = false;
}

base::Result<void> DeviceCore::BindSocketToInterface4(uint32_t ifindex, bool blackhole) {
  return BindSocketToInterface(Family::kV4, ifindex, blackhole);
}

base::Result<void> DeviceCore::BindSocketToInterface6(uint32_t ifindex, bool blackhole) {
  return BindSocketToInterface(Family::kV6, ifindex, blackhole);
}

base::Result<void> DeviceCore::BindSocketToInterface(Family family, uint32_t ifindex, bool blackhole) {
  std::lock_guard lk(binder_mu_);
  auto r = bind_->BindToInterface(family, ifindex, blackhole);
  // Index 0 records IPv4 state, 1 IPv6.
  const size_t f = family == Family::kV4 ? 0 : 1;
  // Sources heard on the old link are not addresses of the new one.
  if (bound_if_[f] != ifindex || blackholed_[f] != blackhole) ForgetSources(family);
  bound_if_[f] = ifindex;
  blackholed_[f] = blackhole;
  return r;
}

void DeviceCore::ForgetSources(Family family) {
  std::shared_lock pk(peers_mu_);
  for (auto& [k, p] : peers_)
    if (p->GetEndpoint().family() == family) p->ForgetSource();
}

std::shared_ptr<Peer> DeviceCore::LookupPeer(const Key& pub) const {
  std::shared_lock lk(peers_mu_);
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second;
}

size_t DeviceCore::PeerCount() const {
  std::shared_lock lk(peers_mu_);
  return peers_.size();
}

// Reuses a pooled batch when one is available; new ones reserve kMaxPackets so filling them does
// not reallocate.
WorkBatch* DeviceCore::NewBatch() {
  {
    std::lock_guard lk(batch_pool_mu_);
    if (!batch_pool_.empty()) {
      WorkBatch* b = batch_pool_.back();
      batch_pool_.pop_back();
      return b;
    }
  }
  auto* b = new WorkBatch();
  b->elems.reserve(WorkBatch::kMaxPackets);
  return b;
}

void DeviceCore::FreeBatch(WorkBatch* b) {
  // exchange zeroes inflight as it releases, so the count is given back once; every field is then
  // reset so a reused batch starts empty.
  if (b->inflight) inflight_.Release(std::exchange(b->inflight, 0));
  for (auto& e : b->elems) pool_.Put(e.pkt.buf);
  b->elems.clear();
  b->peer.reset();
  b->keypair.reset();
  b->done.store(false, std::memory_order_relaxed);
  std::lock_guard lk(batch_pool_mu_);
  batch_pool_.push_back(b);
}

}  // namespace device
