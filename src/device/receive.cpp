// Receiving: every datagram enters by ProcessDatagrams (outer obfuscation, AmneziaWG
// classification and padding), handshake messages go to the handshake workers and transport
// messages, grouped by keypair, to the crypto workers; the peer's inbound stage checks counters
// and source addresses in order and writes the packets to the TUN device.
#include <algorithm>

#include "device/core.h"
#include "device/scratch.h"

namespace device {

namespace {
constexpr size_t kMaxBindBatch = 128;
}  // namespace

// Waits for room under the in-flight limit before each read. A datagram whose buffer was handed on
// has a null buf and gets a fresh one; a dropped one keeps its buffer for reuse. The offset is
// reset each round because padding removal moved it.
void DeviceCore::Receiver(Bind::ReceiveFunc fn) {
  size_t batch = std::clamp<size_t>(bind_->BatchSize(), 1, kMaxBindBatch);
  std::vector<Datagram> dgrams(batch);
  for (;;) {
    inflight_.WaitBelow(kMaxInflightPackets);
    for (auto& d : dgrams) {
      if (!d.buf) d.buf = pool_.Get();
      d.off = kAeadRoom;  // transport messages open with room in front
      d.len = 0;
    }
    auto n = fn(dgrams);
    if (!n.ok()) break;  // the bind closed
    ProcessDatagrams(std::span<Datagram>(dgrams.data(), *n));
  }
  for (auto& d : dgrams) pool_.Put(d.buf);
}

void DeviceCore::ProcessDatagrams(std::span<Datagram> dgrams) {
  Mono now = clock_->Now();
  // The params are held for the whole call, so a configuration swapped meanwhile stays alive until
  // every datagram is classified.
  const std::shared_ptr<const awg::Params> params = awg();
  const awg::Params& cfg = *params;
  const bool plain = cfg.Plain();
  const size_t transport_padding = cfg.Padding(awg::MsgType::kTransport);
  ScratchRef scratch;
  std::vector<WorkBatch*>& ready = scratch->ready;
  ready.clear();
  WorkBatch* cur = nullptr;
  uint32_t cur_index = 0;
  // The outer layer first: what does not unwrap is not ours and is dropped without a word.
  std::vector<std::span<uint8_t>>& unwrapped = scratch->unwrapped;
  unwrapped.clear();
  for (auto& d : dgrams) unwrapped.emplace_back(d.buf ? d.data() : nullptr, d.buf ? d.len : 0);
  obfuscation::DeobfuscateBuffers(obfs_, unwrapped);
  for (size_t i = 0; i < dgrams.size(); ++i) {
    Datagram& d = dgrams[i];
    if (!d.buf) continue;
    d.len = unwrapped[i].size();
    // Datagrams dropped here and below keep their buffer for the next read.
    if (d.len < kMinMessageSize) continue;
    auto kind = awg::Classify(cfg, d.data(), d.len);
    if (!kind) continue;
    if (kind->type != awg::MsgType::kTransport && !plain && awg::LooksLikeTransport(cfg, d.data(), d.len)) {
      // Padding or ciphertext can make a transport message look like a handshake message of the
      // same size: one addressed to a session of ours is transport.
      auto entry = indices_.Lookup(LoadLe32(d.data() + transport_padding + TransportLayout::kReceiver));
      if (entry && entry->keypair) kind = awg::Classified{awg::MsgType::kTransport, transport_padding};
    }
    // Padding is stripped by advancing the offset; the bytes stay where they are.
    d.off += kind->padding;
    d.len -= kind->padding;
    const uint8_t* m = d.data();

    if (kind->type != awg::MsgType::kTransport) {
      if (handshake_queue_.TryPush(HandshakeJob{Packet{d.buf, d.off, d.len}, d.from, kind->type}, kHandshakeQueueSize)) {
        // The handshake job owns the buffer now. When the queue is full the buffer stays and the
        // message is lost.
        d.buf = nullptr;
      } else {
        log_.Verbosef("Dropped handshake message from %s: queue full", d.from.ToString());
      }
      continue;
    }
    uint32_t receiver = LoadLe32(m + TransportLayout::kReceiver);
    // Consecutive messages for one receiver index share a batch of up to kMaxPackets. Example:
    // indices 7, 7, 9, 7 make three batches, [7, 7], [9] and [7]. An unknown index, a stopped peer
    // or an expired keypair drops the message. With cur null, the next message is looked up again.
    if (!cur || receiver != cur_index || cur->elems.size() >= WorkBatch::kMaxPackets) {
      if (cur) ready.push_back(cur);
      cur = nullptr;
      auto entry = indices_.Lookup(receiver);
      if (!entry || !entry->keypair || !entry->peer || !entry->peer->IsRunning()) continue;
      if (now - entry->keypair->created >= kRejectAfterTime) continue;
      cur = NewBatch();
      cur->kind = WorkBatch::Kind::kDecrypt;
      cur->peer = std::move(entry->peer);
      cur->keypair = std::move(entry->keypair);
      cur_index = receiver;
    }
    WorkBatch::Elem e;
    e.pkt = Packet{d.buf, d.off, d.len};
    // The counter is read now but checked only after decryption, in order, by DeliverInboundBatch.
    e.counter = LoadLe64(m + TransportLayout::kCounter);
    e.from = d.from;
    cur->elems.push_back(e);
    d.buf = nullptr;
  }
  if (cur) ready.push_back(cur);
  for (auto* b : ready) {
    // Each batch goes on the peer's ordered queue before any worker gets it, so delivery follows
    // arrival order whichever worker finishes first.
    b->peer->inbound.Push(b);
    QueueCrypto(b);
  }
}

void Peer::DrainInbound() {
  inbound.Drain([this](WorkBatch* b) { DeliverInboundBatch(b); });
}

void Peer::DeliverInboundBatch(WorkBatch* b) {
  if (!IsRunning()) {
    dev.FreeBatch(b);
    return;
  }
  auto& kp = b->keypair;
  ScratchRef scratch;
  std::vector<Packet>& to_tun = scratch->to_tun;
  to_tun.clear();
  Endpoint last;
  bool valid = false, data = false;
  uint64_t rx = 0;
  for (auto& e : b->elems) {
    if (!e.ok) continue;
    // Only messages that decrypted are checked, and in arrival order across batches.
    if (!kp->replay.ValidateCounter(e.counter, kRejectAfterMessages)) continue;
    valid = true;
    last = e.from;
    // Keepalives count toward rx and make the batch valid, but they are not data.
    rx += e.pkt.len + kMessageTransportOverhead;
    if (e.pkt.len == 0) {
      dev.log().Verbosef("%s - Receiving keepalive packet", Name());
      continue;
    }
    data = true;
    uint8_t* p = e.pkt.data();
    size_t len = e.pkt.len;
    int version = p[0] >> 4;
    if (version == 4 && len >= 20) {
      // The IPv4 total length cuts off anything after the packet. Example: a 1420-byte plaintext
      // whose header says 60 is delivered as 60 bytes. The source address starts at byte 12.
      size_t total = (size_t(p[2]) << 8) | p[3];
      if (total < 20 || total > len) continue;
      e.pkt.len = total;
      if (!dev.AllowedSource(this, p + 12, 4, Family::kV4)) {
        dev.log().Verbosef("IPv4 packet with disallowed source address from %s", Name());
        continue;
      }
    } else if (version == 6 && len >= 40) {
      // The IPv6 length is the 40-byte header plus the payload length field; the source starts at
      // byte 8.
      size_t total = 40 + ((size_t(p[4]) << 8) | p[5]);
      if (total > len) continue;
      e.pkt.len = total;
      if (!dev.AllowedSource(this, p + 8, 16, Family::kV6)) {
        dev.log().Verbosef("IPv6 packet with disallowed source address from %s", Name());
        continue;
      }
    } else {
      dev.log().Verbosef("Packet with invalid IP version from %s", Name());
      continue;
    }
    to_tun.push_back(e.pkt);
    e.pkt.buf = nullptr;
  }
  // Any fresh, authenticated message confirms a pending next keypair, after which staged packets
  // can go out. The endpoint becomes the source of the last such message in the batch.
  if (valid) {
    if (ReceivedWithKeypair(kp)) {
      TimersHandshakeComplete();
      SendStaged();
    }
    SetEndpoint(last);
    KeepKeyFreshReceiving();
    TimersAnyAuthenticatedPacketTraversal();
    TimersAnyAuthenticatedPacketReceived();
    rx_bytes.fetch_add(rx, std::memory_order_relaxed);
    if (data) TimersDataReceived();
  }
  if (!to_tun.empty()) {
    dev.WriteToTun(to_tun);
    for (auto& p : to_tun) dev.pool().Put(p.buf);
  }
  dev.FreeBatch(b);
}

void Peer::KeepKeyFreshReceiving() {
  if (sent_last_minute_handshake_.load()) return;
  auto kp = keypairs.Current();
  // Only an initiator's keypair triggers this, once its age reaches kRejectAfterTime minus
  // kKeepaliveTimeout and kRekeyTimeout. The flag limits it to one initiation.
  if (kp && kp->is_initiator && dev.clock().Now() - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    sent_last_minute_handshake_ = true;
    SendHandshakeInitiation(false);
  }
}

bool DeviceCore::AllowedSource(const Peer* peer, const uint8_t* addr, size_t, Family family) const {
  std::shared_lock lk(allowed_mu_);
  // A source is allowed only when the allowed-IPs lookup maps it to this very peer.
  return allowed_ips_.Lookup(family, addr) == peer;
}

void DeviceCore::WriteToTun(std::span<Packet> pkts) {
  if (auto r = tun_->Write(pkts); !r.ok()) log_.Errorf("Failed to write packets to TUN device: %v", r.error());
  if (!closed_.load(std::memory_order_relaxed)) ReadTunNow();
}

}  // namespace device
