// Sending: packets read from the TUN device are routed to their peers and staged, numbered into
// batches for the crypto workers, and sent in order by the peer's outbound stage; every datagram
// to a peer leaves through SendToEndpoint (outer obfuscation of the whole batch when set).
#include <cstring>

#include "base/format.h"
#include "device/core.h"
#include "device/scratch.h"

namespace device {

namespace {
constexpr size_t kMaxStagedPackets = 1024;
}  // namespace

// Reads up to `max` packets the TUN device has now (without waiting), routes them and stages them
// on their peers, which are listed in `peers` (empty on entry) for SendStaged. Callers hold
// tun_read_mu_, so packets are staged in the order they were read whichever thread reads them.
// Answers the packets read.
base::Result<size_t> DeviceCore::ReadTunLocked(std::vector<std::shared_ptr<Peer>>& peers, size_t max) {
  max = std::min(max, tun_pkts_.size());
  for (size_t i = 0; i < max; ++i) {
    Packet& p = tun_pkts_[i];
    if (!p.buf) p.buf = pool_.Get();
    p.off = kHeadroom;
    p.len = 0;
  }
  auto n = tun_->Read(std::span<Packet>(tun_pkts_.data(), max));
  if (!n.ok() || *n == 0 || !up_) return n;
  std::shared_lock lk(allowed_mu_);
  for (size_t i = 0; i < *n; ++i) {
    Packet& p = tun_pkts_[i];
    if (p.len == 0) continue;
    const uint8_t* d = p.data();
    Peer* peer = nullptr;
    int version = d[0] >> 4;
    if (version == 4 && p.len >= 20) peer = allowed_ips_.Lookup(Family::kV4, d + 16);
    else if (version == 6 && p.len >= 40) peer = allowed_ips_.Lookup(Family::kV6, d + 24);
    if (!peer) continue;
    if (IsOwnDatagram(d, p.len)) continue;
    size_t g = 0;
    while (g < peers.size() && tun_groups_[g].raw != peer) ++g;
    if (g == peers.size()) {
      if (g == tun_groups_.size()) tun_groups_.emplace_back();
      tun_groups_[g].raw = peer;
      peers.push_back(peer->shared_from_this());  // alive: it is in the table
    }
    tun_groups_[g].pkts.push_back(p);
    p.buf = nullptr;
  }
  lk.unlock();
  for (size_t g = 0; g < peers.size(); ++g) peers[g]->StagePackets(tun_groups_[g].pkts);  // empties the lists
  return n;
}

bool DeviceCore::IsOwnDatagram(const uint8_t* pkt, size_t len) {
  const uint16_t own = own_port_.load(std::memory_order_relaxed);
  if (!own) return false;
  size_t l4 = 0;
  base::IpAddr dst;
  if ((pkt[0] >> 4) == 4) {
    l4 = size_t(pkt[0] & 15) * 4;
    const bool later_fragment = ((pkt[6] & 0x1f) | pkt[7]) != 0;
    if (pkt[9] != 17 || later_fragment || l4 < 20 || len < l4 + 8) return false;
    dst = base::IpAddr::V4(pkt + 16);
  } else {
    l4 = 40;
    if (pkt[6] != 17 || len < l4 + 8) return false;
    dst = base::IpAddr::V6(pkt + 24);
  }
  const uint16_t sport = static_cast<uint16_t>(pkt[l4] << 8 | pkt[l4 + 1]);
  const uint16_t dport = static_cast<uint16_t>(pkt[l4 + 2] << 8 | pkt[l4 + 3]);
  if (sport != own) return false;
  bool ours = false;
  {
    std::shared_lock pk(peers_mu_);
    for (auto& [k, peer] : peers_) {
      Endpoint ep = peer->GetEndpoint();
      if (ep.valid() && ep.port() == dport && ep.ip() == dst) {
        ours = true;
        break;
      }
    }
  }
  if (!ours) return false;
  const int64_t now = clock_->Now().time_since_epoch().count();
  const int64_t second = std::chrono::duration_cast<Mono::duration>(std::chrono::seconds(1)).count();
  int64_t last = loop_logged_.load(std::memory_order_relaxed);
  if (now - last >= second && loop_logged_.compare_exchange_strong(last, now, std::memory_order_relaxed))
    log_.Verbosef("Avoiding routing loop to %s", Endpoint::FromAddr(dst, dport).ToString());
  return true;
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
    lone = woke && n.ok() && *n == 1;
    woke = false;
    if (n.ok() && *n == 0) {
      auto w = tun_->Wait();
      woke = true;
      if (w.ok()) continue;
      n = w.error();
    }
    if (!n.ok()) {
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
  for (auto& p : tun_pkts_) pool_.Put(std::exchange(p.buf, nullptr));
}

void DeviceCore::ReadTunNow() {
  // The system often answers a packet written to it at once (a TCP acknowledgement, an echo
  // reply): sending that on from the writing thread saves waking the TUN reader for it.
  if (!tun_read_mu_.try_lock()) return;  // the reader is at it
  ScratchRef scratch;
  std::vector<std::shared_ptr<Peer>>& peers = scratch->tun_peers;
  auto n = ReadTunLocked(peers, 1);  // the reader takes whatever follows
  tun_read_mu_.unlock();
  (void)n;  // errors are the reader's to report
  for (auto& peer : peers) peer->SendStaged();
  peers.clear();
}

void Peer::StagePackets(std::vector<Packet>& pkts) {
  std::lock_guard lk(staged_mu_);
  for (auto& p : pkts) staged_.push_back(p);
  pkts.clear();
  while (staged_.size() > kMaxStagedPackets) {
    dev.pool().Put(staged_.front().buf);
    staged_.pop_front();
  }
}

void Peer::FlushStaged() {
  std::deque<Packet> drop;
  {
    std::lock_guard lk(staged_mu_);
    drop.swap(staged_);
  }
  for (auto& p : drop) dev.pool().Put(p.buf);
}

void Peer::SendKeepalive() {
  {
    std::lock_guard lk(staged_mu_);
    if (staged_.empty()) staged_.push_back(Packet{dev.pool().Get(), kHeadroom, 0});
  }
  SendStaged();
}

void Peer::SendStaged() {
  if (!IsRunning() || !dev.IsUp()) {
    FlushStaged();
    return;
  }
  Mono now = dev.clock().Now();
  auto kp = keypairs.Current();
  bool need_handshake = false;
  std::vector<WorkBatch*> batches;
  {
    std::lock_guard lk(staged_mu_);
    if (staged_.empty()) return;
    if (!kp || now - kp->created >= kRejectAfterTime) {
      need_handshake = true;
    } else {
      auto self = shared_from_this();
      while (!staged_.empty() && !need_handshake) {
        WorkBatch* b = dev.NewBatch();
        b->kind = WorkBatch::Kind::kEncrypt;
        b->peer = self;
        b->keypair = kp;
        while (b->elems.size() < WorkBatch::kMaxPackets && !staged_.empty()) {
          uint64_t nonce = kp->send_nonce.fetch_add(1, std::memory_order_relaxed);
          if (nonce >= kRejectAfterMessages) {
            kp->send_nonce.store(kRejectAfterMessages);
            need_handshake = true;
            break;
          }
          WorkBatch::Elem e;
          e.pkt = staged_.front();
          e.counter = nonce;
          b->elems.push_back(e);
          staged_.pop_front();
        }
        if (b->elems.empty()) {
          dev.FreeBatch(b);
          break;
        }
        outbound.Push(b);
        batches.push_back(b);
      }
    }
  }
  for (auto* b : batches) dev.QueueCrypto(b);
  if (need_handshake) {
    SendHandshakeInitiation(false);
    return;
  }
  // Keep the key fresh: the initiator of a session starts the next one after a while.
  if (kp->is_initiator &&
      (kp->send_nonce.load(std::memory_order_relaxed) > kRekeyAfterMessages || now - kp->created >= kRekeyAfterTime))
    SendHandshakeInitiation(false);
}

void Peer::DrainOutbound() {
  outbound.Drain([this](WorkBatch* b) { SendOutboundBatch(b); });
}

void Peer::SendOutboundBatch(WorkBatch* b) {
  if (IsRunning() && dev.IsUp()) {
    auto params = dev.awg();
    const bool stamp = params->Header(awg::MsgType::kTransport) != awg::HeaderRange{kMessageTransportType, kMessageTransportType};
    const size_t pad = params->Padding(awg::MsgType::kTransport);
    ScratchRef scratch;
    std::vector<Bytes>& bufs = scratch->send_bufs;
    bufs.clear();
    bool data = false;
    for (auto& e : b->elems) {
      Packet& p = e.pkt;
      if (pad && p.off < pad) {  // more padding than headroom: move the message back
        if (pad + p.len > kBufferSize) continue;
        std::memmove(p.buf + pad, p.data(), p.len);
        p.off = pad;
      }
      if (p.len > kMessageKeepaliveSize) data = true;
      if (stamp) awg::StampHeader(*params, awg::MsgType::kTransport, p.data());
      p.off -= pad;
      p.len += pad;
      awg::RandomFill(p.data(), pad);
      bufs.emplace_back(p.data(), p.len);
    }
    auto r = SendBuffers(bufs);
    if (r.ok()) {
      TimersAnyAuthenticatedPacketTraversal();
      TimersAnyAuthenticatedPacketSent();
      if (data) TimersDataSent();
    } else {
      dev.log().Errorf("%s - Failed to send data packets: %v", Name(), r.error());
    }
  }
  dev.FreeBatch(b);
}

base::Result<void> Peer::SendBuffers(std::span<const Bytes> bufs) {
  const Endpoint heard = GetEndpoint();
  if (!heard.valid()) return base::errors::New("no known endpoint for peer");
  Endpoint ep = heard;
  auto r = dev.SendToEndpoint(bufs, ep);
  if (heard.has_src() && !ep.has_src()) ForgetSourceOf(heard);
  if (r.ok()) {
    uint64_t n = 0;
    for (const auto& b : bufs) n += b.size();
    tx_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  return r;
}

base::Result<void> DeviceCore::SendToEndpoint(std::span<const Bytes> bufs, Endpoint& ep) {
  ScratchRef scratch;
  std::vector<std::vector<uint8_t>>& wrapped = scratch->wrapped;
  std::vector<Bytes>& views = scratch->wrapped_views;
  auto obfuscated = obfuscation::ObfuscateBuffers(obfs_, bufs, wrapped);
  if (!obfuscated) return base::Errorf("failed to obfuscate datagrams: %w", obfuscated.error());
  if (!*obfuscated) return bind_->Send(bufs, ep);
  views.clear();
  for (size_t i = 0; i < bufs.size(); ++i) views.emplace_back(wrapped[i].data(), wrapped[i].size());
  return bind_->Send(views, ep);
}

}  // namespace device
