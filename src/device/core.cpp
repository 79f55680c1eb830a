/*
 * Runs the device core: construction starts the crypto workers, at most two handshake workers and
 * the TUN reader, Up opens the sockets with one receiver thread per receive function, and Close
 * stops everything in an order that lets each thread finish. Packets read from the TUN device are
 * grouped by destination peer, staged on those peers and sent with SendStaged. ProcessBatch seals
 * or opens a batch on a worker or inline and then drains the peer's ordered queue. Batches and
 * buffers come from pools and go back through FreeBatch. IndexTable maps random nonzero indices to
 * a peer and later a keypair.
 */
#include "device/core.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace device {

namespace {
size_t PaddedSize(size_t len, int mtu) {
  // Rounds len up to a multiple of kPaddingMultiple (the mask needs a power of two), capped at the
  // MTU but never below len. With a multiple of 16 and an MTU of 1420: len 1411 rounds to 1424,
  // which is over the MTU, so the result is 1420; len 1430 stays 1430; an mtu of zero or less
  // means no cap.
  size_t padded = (len + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (mtu > 0 && padded > static_cast<size_t>(mtu)) padded = std::max(len, static_cast<size_t>(mtu));
  return padded;
}

constexpr size_t kMaxTunBatch = 128;
constexpr size_t kMaxBindBatch = 128;
}  // namespace

// IndexTable

uint32_t IndexTable::NewIndexForHandshake(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lk(mu_);
  for (;;) {
    uint32_t index = RandomU32();
    // Zero is never handed out, since Delete treats it as no index; an index already in use is
    // drawn again.
    if (index == 0 || table_.count(index)) continue;
    table_.emplace(index, Entry{peer, nullptr});
    return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::unique_lock lk(mu_);
  auto it = table_.find(index);
  if (it != table_.end()) it->second.keypair = keypair;
}

void IndexTable::Delete(uint32_t index) {
  if (!index) return;
  Entry dropped;
  std::unique_lock lk(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  dropped = std::move(it->second);
  table_.erase(it);
  lk.unlock();  // the entry's references go outside the lock
}

std::optional<IndexTable::Entry> IndexTable::Lookup(uint32_t index) const {
  std::shared_lock lk(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

size_t IndexTable::Size() const {
  std::shared_lock lk(mu_);
  return table_.size();
}

// Device

std::unique_ptr<Device> Device::Create(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Options options) {
  return std::make_unique<DeviceCore>(std::move(tun), std::move(bind), std::move(options));
}

DeviceCore::DeviceCore(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Options options)
    : options_(std::move(options)), log_(options_.logger), tun_(std::move(tun)), bind_(std::move(bind)) {
  InitCrypto();
  // Without a clock in the options, the device makes its own SystemClock; the MTU keeps its
  // default of 1420 when the TUN device cannot report one.
  clock_ = options_.clock ? options_.clock : std::make_shared<SystemClock>();
  if (auto m = tun_->Mtu(); m.ok()) mtu_ = *m;
  StartWorkers();
}

DeviceCore::~DeviceCore() {
  Close();
  Wipe(private_key_);
  std::lock_guard lk(batch_pool_mu_);
  for (auto* b : batch_pool_) delete b;
}

void DeviceCore::StartWorkers() {
  // A workers option of zero or less means one worker per hardware thread, with at least one.
  int n = options_.workers > 0 ? options_.workers : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { CryptoWorker(); });
  int hs = std::min(n, 2);
  for (int i = 0; i < hs; ++i) handshake_workers_.emplace_back([this] { HandshakeWorker(); });
  // This is sized before the reader starts, since ReadTunLocked reads at most this many packets at
  // once.
  tun_pkts_.resize(std::clamp<size_t>(tun_->BatchSize(), 1, kMaxTunBatch));
  tun_reader_ = std::jthread([this] { TunReader(); });
}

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
  // Peers are started from a copy taken under peers_mu_, so Start and SendKeepalive run without
  // holding it.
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
  // Only the first call does the work; later calls return at once.
  if (closed_.exchange(true)) return;
  log_.Verbosef("Device closing");
  (void)Down();
  // Closing the TUN device and the queues ends the reader's waits and the workers' Pop loops, so
  // the joins below return.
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
      p->outbound.Flush([this](WorkBatch* b) { FreeBatch(b); });
      p->inbound.Flush([this](WorkBatch* b) { FreeBatch(b); });
    }
    RemoveAllPeersLocked();
  }
  log_.Verbosef("Device closed");
  {
    // Taking closed_mu_ once before notifying keeps a Wait that has checked closed_ but not yet
    // slept from missing the wake-up.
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
  auto port = bind_->Open(listen_port_, fns);
  // A failure carries EADDRINUSE for the UAPI caller; the port actually bound is stored, so a
  // later reopen asks for it again.
  if (!port.ok()) return base::Error::WithPayload(base::Format("failed to open sockets: %v", port.error()), UapiError{EADDRINUSE});
  listen_port_ = *port;
  bind_open_ = true;
  if (fwmark_) {
    if (auto r = bind_->SetMark(fwmark_); !r.ok()) log_.Errorf("Failed to set fwmark: %v", r.error());
  }
  for (auto& fn : fns) receivers_.emplace_back([this, fn] { Receiver(fn); });
  log_.Verbosef("UDP bind has been updated");
  return {};
}

void DeviceCore::CloseBindLocked() {
  if (!bind_open_) return;
  bind_->Close();
  // Closing the bind makes the receive functions fail, which ends each Receiver loop, so these
  // joins return.
  for (auto& t : receivers_) t.join();
  receivers_.clear();
  bind_open_ = false;
}

base::Result<void> DeviceCore::BindSocketToInterface4(uint32_t ifindex, bool blackhole) {
  return bind_->BindToInterface(Family::kV4, ifindex, blackhole);
}

base::Result<void> DeviceCore::BindSocketToInterface6(uint32_t ifindex, bool blackhole) {
  return bind_->BindToInterface(Family::kV6, ifindex, blackhole);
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
  // The exchange zeroes the batch's in-flight count, so its share of the limit is not released
  // twice; then the buffers go back and the batch is reset for reuse.
  if (b->inflight) inflight_.Release(std::exchange(b->inflight, 0));
  for (auto& e : b->elems) pool_.Put(e.pkt.buf);
  b->elems.clear();
  b->peer.reset();
  b->keypair.reset();
  b->done.store(false, std::memory_order_relaxed);
  std::lock_guard lk(batch_pool_mu_);
  batch_pool_.push_back(b);
}

bool DeviceCore::AllowedSource(const Peer* peer, const uint8_t* addr, size_t, Family family) const {
  std::shared_lock lk(allowed_mu_);
  // The check passes only when the allowed-IPs lookup of the address gives this same peer.
  return allowed_ips_.Lookup(family, addr) == peer;
}

void DeviceCore::WriteToTun(std::span<Packet> pkts) {
  if (auto r = tun_->Write(pkts); !r.ok()) log_.Errorf("Failed to write packets to TUN device: %v", r.error());
  if (!closed_.load(std::memory_order_relaxed)) ReadTunNow();
}

// Threads.

// Reads up to `max` packets the TUN device has now (without waiting), routes them and stages them
// on their peers, which are listed in `peers` (empty on entry) for SendStaged. Callers hold
// tun_read_mu_, so packets are staged in the order they were read whichever thread reads them.
// Answers the packets read.
base::Result<size_t> DeviceCore::ReadTunLocked(std::vector<std::shared_ptr<Peer>>& peers, size_t max) {
  // Each slot gets a pool buffer if it has none, with kHeadroom left free before the data for the
  // transport header.
  max = std::min(max, tun_pkts_.size());
  for (size_t i = 0; i < max; ++i) {
    Packet& p = tun_pkts_[i];
    if (!p.buf) p.buf = pool_.Get();
    p.off = kHeadroom;
    p.len = 0;
  }
  auto n = tun_->Read(std::span<Packet>(tun_pkts_.data(), max));
  // While the device is down, packets read are dropped: their buffers stay in tun_pkts_ for the
  // next read.
  if (!n.ok() || *n == 0 || !up_) return n;
  std::shared_lock lk(allowed_mu_);
  for (size_t i = 0; i < *n; ++i) {
    Packet& p = tun_pkts_[i];
    if (p.len == 0) continue;
    const uint8_t* d = p.data();
    Peer* peer = nullptr;
    int version = d[0] >> 4;
    // The destination address starts at byte 16 of an IPv4 header and byte 24 of an IPv6 one;
    // shorter packets and other versions stay unrouted and keep their buffers.
    if (version == 4 && p.len >= 20) peer = allowed_ips_.Lookup(Family::kV4, d + 16);
    else if (version == 6 && p.len >= 40) peer = allowed_ips_.Lookup(Family::kV6, d + 24);
    if (!peer) continue;
    // Groups are matched by a linear search over the peers already found in this read.
    size_t g = 0;
    while (g < peers.size() && tun_groups_[g].raw != peer) ++g;
    if (g == peers.size()) {
      if (g == tun_groups_.size()) tun_groups_.emplace_back();
      tun_groups_[g].raw = peer;
      peers.push_back(peer->shared_from_this());  // alive: it is in the table
    }
    tun_groups_[g].pkts.push_back(p);
    // The buffer now belongs to the group; this slot gets a fresh one on the next read.
    p.buf = nullptr;
  }
  lk.unlock();
  for (size_t g = 0; g < peers.size(); ++g) peers[g]->StagePackets(tun_groups_[g].pkts);  // empties the lists
  return n;
}

void DeviceCore::TunReader() {
  std::vector<std::shared_ptr<Peer>> peers;
  Mono last_mtu_check = clock_->Now();
  bool woke = false, lone = false;
  for (;;) {
    inflight_.WaitBelow(kMaxInflightPackets);
    // After a lone packet, wait (which returns at once when more came) rather than read in vain.
    auto waited = lone ? tun_->Wait() : base::Result<void>{};
    // Woken for what is likely a lone packet: send it on before asking for more.
    auto n = [&]() -> base::Result<size_t> {
      if (!waited.ok()) return waited.error();
      std::lock_guard lk(tun_read_mu_);
      return ReadTunLocked(peers, woke ? 1 : SIZE_MAX);
    }();
    // Example: a read returns 0, Wait returns and sets woke, and the next read takes at most one
    // packet; if it got exactly one, lone is set and the next round waits before reading.
    lone = woke && n.ok() && *n == 1;
    woke = false;
    if (n.ok() && *n == 0) {
      auto w = tun_->Wait();
      woke = true;
      if (w.ok()) continue;
      n = w.error();
    }
    if (!n.ok()) {
      // An error after Close is expected and is not reported.
      if (!closed_) {
        log_.Errorf("Failed to read packet from TUN device: %v", n.error());
        {
          std::lock_guard lk(closed_mu_);
          failed_ = true;  // nothing more can come in; the owner closes the device
        }
        closed_cv_.notify_all();
      }
      break;
    }
    for (auto& peer : peers) peer->SendStaged();
    peers.clear();
    Mono now = clock_->Now();
    if (now - last_mtu_check > std::chrono::seconds(1)) {
      last_mtu_check = now;
      if (auto m = tun_->Mtu(); m.ok()) mtu_ = *m;
    }
  }
  std::lock_guard lk(tun_read_mu_);
  // Buffers are returned under tun_read_mu_ because ReadTunNow may be using the slots.
  for (auto& p : tun_pkts_) pool_.Put(std::exchange(p.buf, nullptr));
}

void DeviceCore::ReadTunNow() {
  // The system often answers a packet written to it at once (a TCP acknowledgement, an echo
  // reply): sending that on from the writing thread saves waking the TUN reader for it.
  if (!tun_read_mu_.try_lock()) return;  // the reader is at it
  // The list is kept per thread and reused across calls; it is cleared before returning.
  thread_local std::vector<std::shared_ptr<Peer>> peers;
  auto n = ReadTunLocked(peers, 1);  // the reader takes whatever follows
  tun_read_mu_.unlock();
  (void)n;  // errors are the reader's to report
  for (auto& peer : peers) peer->SendStaged();
  peers.clear();
}

void DeviceCore::Receiver(Bind::ReceiveFunc fn) {
  size_t batch = std::clamp<size_t>(bind_->BatchSize(), 1, kMaxBindBatch);
  std::vector<Datagram> dgrams(batch);
  for (;;) {
    // Waits while too many packets are in flight, so that fast input cannot grow the buffers in
    // use without bound.
    inflight_.WaitBelow(kMaxInflightPackets);
    for (auto& d : dgrams) {
      if (!d.buf) d.buf = pool_.Get();
      d.off = 0;
      d.len = 0;
    }
    auto n = fn(dgrams);
    if (!n.ok()) break;  // the bind closed
    ProcessDatagrams(std::span<Datagram>(dgrams.data(), *n));
  }
  for (auto& d : dgrams) pool_.Put(d.buf);
}

void DeviceCore::QueueCrypto(WorkBatch* b) {
  // The count is recorded on the batch so that FreeBatch releases exactly what was added here.
  b->inflight = static_cast<uint32_t>(b->elems.size());
  inflight_.Add(b->inflight);
  // A small batch while the workers have nothing queued is done on the calling thread: handing it
  // to a sleeping worker costs a wake-up, which is most of a lone packet's time in the device.
  if (b->elems.size() <= kInlinePackets && crypto_queue_.Size() == 0) {
    // The count is raised before closed_ is checked. Close sets closed_ first and then waits for
    // this count to reach zero, so either Close waits for this batch or this batch sees the close
    // and goes to the queue.
    inline_active_.fetch_add(1);
    if (!closed_.load()) {
      ProcessBatch(b);
      inline_active_.fetch_sub(1);
      return;
    }
    inline_active_.fetch_sub(1);
  }
  crypto_queue_.Push(b);
}

// Loops until Pop yields nothing, which ends the worker once Close has closed the queue.
void DeviceCore::CryptoWorker() {
  while (auto item = crypto_queue_.Pop()) ProcessBatch(*item);
}

void DeviceCore::ProcessBatch(WorkBatch* b) {
  const Keypair& kp = *b->keypair;
  if (b->kind == WorkBatch::Kind::kEncrypt) {
    int mtu = mtu_.load(std::memory_order_relaxed);
    for (auto& e : b->elems) {
      Packet& p = e.pkt;
      size_t padded = PaddedSize(p.len, mtu);
      std::memset(p.data() + p.len, 0, padded - p.len);
      // The transport header is written into the headroom just before the data, and the payload
      // with its zero padding is sealed in place with the counter as nonce.
      uint8_t* hdr = p.data() - kMessageTransportHeaderSize;
      StoreLe32(hdr, kMessageTransportType);
      StoreLe32(hdr + TransportLayout::kReceiver, kp.remote_index);
      StoreLe64(hdr + TransportLayout::kCounter, e.counter);
      AeadSeal(p.data(), kp.send_key.data(), e.counter, Bytes(p.data(), padded), Bytes());
      p.off -= kMessageTransportHeaderSize;
      p.len = kMessageTransportHeaderSize + padded + kAeadTagSize;
      e.ok = true;
    }
  } else {
    for (auto& e : b->elems) {
      Packet& p = e.pkt;
      uint8_t* content = p.data() + kMessageTransportHeaderSize;
      size_t clen = p.len - kMessageTransportHeaderSize;
      // A failed open leaves e.ok false and the packet's offset and length unchanged.
      e.ok = AeadOpen(content, kp.recv_key.data(), e.counter, Bytes(content, clen), Bytes());
      if (e.ok) {
        p.off += kMessageTransportHeaderSize;
        p.len = clen - kAeadTagSize;
      }
    }
  }
  // Peer and kind are read before done is set. Once done is visible, a drain on another thread may
  // free the batch, so b is not touched afterwards; the release store makes the packet changes
  // visible to that thread.
  std::shared_ptr<Peer> peer = b->peer;
  bool encrypt = b->kind == WorkBatch::Kind::kEncrypt;
  b->done.store(true, std::memory_order_release);
  if (encrypt) peer->DrainOutbound();
  else peer->DrainInbound();
}

}  // namespace device
