// A peer: its endpoint, staged packets, the in-order send and receive stages, and its timers.
#include <arpa/inet.h>

#include <cstring>

#include "device/core.h"

namespace device {

namespace {
constexpr size_t kMaxStagedPackets = 1024;
}  // namespace

Peer::Peer(DeviceCore& d, const Key& k) : dev(d), public_key(k) {}

std::shared_ptr<Peer> Peer::Create(DeviceCore& dev, const Key& public_key) {
  std::shared_ptr<Peer> p(new Peer(dev, public_key));
  std::weak_ptr<Peer> w = p;
  auto make = [&](void (Peer::*fn)()) {
    return std::make_unique<Timer>(dev.clock(), [w, fn] {
      if (auto peer = w.lock()) (peer.get()->*fn)();
    });
  };
  p->retransmit_handshake_ = make(&Peer::OnRetransmitHandshake);
  p->send_keepalive_ = make(&Peer::OnSendKeepalive);
  p->new_handshake_ = make(&Peer::OnNewHandshake);
  p->zero_key_material_ = make(&Peer::OnZeroKeyMaterial);
  p->persistent_keepalive_timer_ = make(&Peer::OnPersistentKeepalive);
  p->handshake.remote_static = public_key;
  p->cookies.Init(public_key);
  return p;
}

Peer::~Peer() {
  for (auto& pkt : staged_) dev.pool().Put(pkt.buf);
}

std::string Peer::Name() const {
  std::string b64 = KeyToBase64(public_key);
  return "peer(" + b64.substr(0, 4) + "\xE2\x80\xA6" + b64.substr(39, 4) + ")";
}

void Peer::SetEndpoint(const Endpoint& ep) {
  std::lock_guard lk(endpoint_mu_);
  endpoint_ = ep;
}

Endpoint Peer::GetEndpoint() const {
  std::lock_guard lk(endpoint_mu_);
  return endpoint_;
}

void Peer::Start() {
  if (running_.exchange(true)) return;
  dev.log().Verbosef("%s - Starting", Name());
  {
    std::lock_guard lk(handshake.mu);
    handshake.last_sent_handshake.reset();
  }
  handshake_attempts_ = 0;
  need_another_keepalive_ = false;
  sent_last_minute_handshake_ = false;
}

void Peer::Stop() {
  if (!running_.exchange(false)) return;
  dev.log().Verbosef("%s - Stopping", Name());
  TimersStop();
  ZeroKeys();
  FlushStaged();
}

void Peer::ZeroKeys() {
  std::shared_ptr<Keypair> prev, cur, next;
  {
    std::lock_guard lk(keypairs.mu);
    prev = std::move(keypairs.previous);
    cur = std::move(keypairs.current);
    next = std::move(keypairs.next);
  }
  for (auto* kp : {&prev, &cur, &next})
    if (*kp) dev.indices().Delete((*kp)->local_index);
  std::lock_guard lk(handshake.mu);
  if (handshake.local_index) dev.indices().Delete(handshake.local_index);
  handshake.Clear();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard lk(handshake.mu);
    if (handshake.local_index) dev.indices().Delete(handshake.local_index);
    handshake.Clear();
    handshake.last_sent_handshake.reset();
  }
  std::lock_guard lk(keypairs.mu);
  if (keypairs.current) keypairs.current->send_nonce.store(kRejectAfterMessages);
  if (keypairs.next) keypairs.next->send_nonce.store(kRejectAfterMessages);
}

base::Result<void> Peer::SendBuffers(std::span<const Bytes> bufs) {
  Endpoint ep = GetEndpoint();
  if (!ep.valid()) return base::errors::New("no known endpoint for peer");
  auto r = dev.SendToEndpoint(bufs, ep);
  if (r.ok()) {
    uint64_t n = 0;
    for (const auto& b : bufs) n += b.size();
    tx_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  return r;
}

void Peer::SendHandshakeInitiation(bool is_retry) {
  if (!IsRunning()) return;
  if (!is_retry) handshake_attempts_ = 0;
  Mono now = dev.clock().Now();
  auto params = dev.awg();
  bool specials = false;
  {
    std::lock_guard lk(handshake.mu);
    if (handshake.last_sent_handshake && now - *handshake.last_sent_handshake < kRekeyTimeout) return;
    handshake.last_sent_handshake = now;
    if (params->itime == 0 || !specials_sent_ || now - *specials_sent_ >= std::chrono::seconds(params->itime)) {
      specials = true;
      specials_sent_ = now;
    }
  }
  uint8_t msg[kMessageInitiationSize];
  auto r = dev.CreateInitiation(*this, msg);
  if (!r.ok()) {
    dev.log().Errorf("%s - Failed to create initiation message: %v", Name(), r.error());
    return;
  }
  awg::StampHeader(*params, awg::MsgType::kInitiation, msg);
  cookies.AddMacs(msg, sizeof(msg), now);
  dev.log().Verbosef("%s - Sending handshake initiation", Name());
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  auto s = SendHandshakeMessage(*params, awg::MsgType::kInitiation, Bytes(msg, sizeof(msg)), true, specials);
  if (!s.ok()) dev.log().Errorf("%s - Failed to send handshake initiation: %v", Name(), s.error());
  TimersHandshakeInitiated();
}

void Peer::SendHandshakeResponse() {
  Mono now = dev.clock().Now();
  {
    std::lock_guard lk(handshake.mu);
    handshake.last_sent_handshake = now;
  }
  uint8_t msg[kMessageResponseSize];
  auto r = dev.CreateResponse(*this, msg);
  if (!r.ok()) {
    dev.log().Errorf("%s - Failed to create response message: %v", Name(), r.error());
    return;
  }
  auto params = dev.awg();
  awg::StampHeader(*params, awg::MsgType::kResponse, msg);
  cookies.AddMacs(msg, sizeof(msg), now);
  if (!dev.BeginSymmetricSession(*this)) {
    dev.log().Errorf("%s - Failed to derive keypair", Name());
    return;
  }
  TimersSessionDerived();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  dev.log().Verbosef("%s - Sending handshake response", Name());
  auto s = SendHandshakeMessage(*params, awg::MsgType::kResponse, Bytes(msg, sizeof(msg)), false, false);
  if (!s.ok()) dev.log().Errorf("%s - Failed to send handshake response: %v", Name(), s.error());
}

base::Result<void> Peer::SendHandshakeMessage(const awg::Params& p, awg::MsgType type, Bytes msg, bool preamble,
                                              bool specials) {
  if (p.Plain()) return SendBuffers(std::span<const Bytes>(&msg, 1));
  std::vector<std::vector<uint8_t>> datagrams;
  if (preamble) {
    auto unix = std::chrono::duration_cast<std::chrono::seconds>(dev.clock().WallNow().time_since_epoch()).count();
    awg::Preamble(p, specials, static_cast<uint32_t>(unix), datagrams);
  }
  awg::Pad(p, type, msg, datagrams.emplace_back());
  std::vector<Bytes> views;
  views.reserve(datagrams.size());
  for (const auto& d : datagrams) views.emplace_back(d.data(), d.size());
  return SendBuffers(views);
}

void Peer::SendKeepalive() {
  {
    std::lock_guard lk(staged_mu_);
    if (staged_.empty()) staged_.push_back(Packet{dev.pool().Get(), kHeadroom, 0});
  }
  SendStaged();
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
    thread_local std::vector<Bytes> bufs;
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

void Peer::DrainInbound() {
  inbound.Drain([this](WorkBatch* b) { DeliverInboundBatch(b); });
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  std::shared_ptr<Keypair> old;
  {
    std::lock_guard lk(keypairs.mu);
    if (keypairs.next != kp) return false;
    old = std::move(keypairs.previous);
    keypairs.previous = std::move(keypairs.current);
    keypairs.current = std::move(keypairs.next);
  }
  if (old) dev.indices().Delete(old->local_index);
  return true;
}

void Peer::KeepKeyFreshReceiving() {
  if (sent_last_minute_handshake_.load()) return;
  auto kp = keypairs.Current();
  if (kp && kp->is_initiator && dev.clock().Now() - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    sent_last_minute_handshake_ = true;
    SendHandshakeInitiation(false);
  }
}

void Peer::DeliverInboundBatch(WorkBatch* b) {
  if (!IsRunning()) {
    dev.FreeBatch(b);
    return;
  }
  auto& kp = b->keypair;
  thread_local std::vector<Packet> to_tun;
  to_tun.clear();
  Endpoint last;
  bool valid = false, data = false;
  uint64_t rx = 0;
  for (auto& e : b->elems) {
    if (!e.ok) continue;
    if (!kp->replay.ValidateCounter(e.counter, kRejectAfterMessages)) continue;
    valid = true;
    last = e.from;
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
      size_t total = (size_t(p[2]) << 8) | p[3];
      if (total < 20 || total > len) continue;
      e.pkt.len = total;
      if (!dev.AllowedSource(this, p + 12, 4, Family::kV4)) {
        dev.log().Verbosef("IPv4 packet with disallowed source address from %s", Name());
        continue;
      }
    } else if (version == 6 && len >= 40) {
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

// Timers.

void Peer::OnRetransmitHandshake() {
  if (!IsRunning()) return;
  if (handshake_attempts_.load() > kMaxTimerHandshakes) {
    dev.log().Verbosef("%s - Handshake did not complete after %d attempts, giving up", Name(), kMaxTimerHandshakes + 2);
    send_keepalive_->Del();
    FlushStaged();
    if (!zero_key_material_->Pending()) zero_key_material_->Mod(kRejectAfterTime * 3);
    return;
  }
  int attempt = ++handshake_attempts_;
  dev.log().Verbosef("%s - Handshake did not complete after %d seconds, retrying (try %d)", Name(),
                     static_cast<int>(kRekeyTimeout.count()), attempt + 1);
  SendHandshakeInitiation(true);
}

void Peer::OnSendKeepalive() {
  if (!IsRunning()) return;
  SendKeepalive();
  if (need_another_keepalive_.exchange(false)) send_keepalive_->Mod(kKeepaliveTimeout);
}

void Peer::OnNewHandshake() {
  if (!IsRunning()) return;
  dev.log().Verbosef("%s - Retrying handshake because we stopped hearing back after %d seconds", Name(),
                     static_cast<int>((kKeepaliveTimeout + kRekeyTimeout).count()));
  SendHandshakeInitiation(false);
}

void Peer::OnZeroKeyMaterial() {
  if (!IsRunning()) return;
  dev.log().Verbosef("%s - Removing all keys, since we haven't received a new one in %d seconds", Name(),
                     static_cast<int>((kRejectAfterTime * 3).count()));
  ZeroKeys();
}

void Peer::OnPersistentKeepalive() {
  if (!IsRunning()) return;
  if (persistent_keepalive.load() > 0) SendKeepalive();
}

void Peer::TimersDataSent() {
  if (!new_handshake_->Pending()) new_handshake_->Mod(kKeepaliveTimeout + kRekeyTimeout);
}

void Peer::TimersDataReceived() {
  if (!send_keepalive_->Pending()) send_keepalive_->Mod(kKeepaliveTimeout);
  else need_another_keepalive_ = true;
}

void Peer::TimersAnyAuthenticatedPacketSent() { send_keepalive_->Del(); }

void Peer::TimersAnyAuthenticatedPacketReceived() { new_handshake_->Del(); }

void Peer::TimersHandshakeInitiated() {
  auto jitter = std::chrono::milliseconds(RandomBelow(static_cast<uint32_t>(kRekeyTimeoutJitterMax.count())));
  retransmit_handshake_->Mod(kRekeyTimeout + jitter);
}

void Peer::TimersHandshakeComplete() {
  retransmit_handshake_->Del();
  handshake_attempts_ = 0;
  sent_last_minute_handshake_ = false;
  last_handshake_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(dev.clock().WallNow().time_since_epoch()).count();
}

void Peer::TimersSessionDerived() { zero_key_material_->Mod(kRejectAfterTime * 3); }

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  uint32_t ka = persistent_keepalive.load();
  if (ka > 0) persistent_keepalive_timer_->Mod(std::chrono::seconds(ka));
}

void Peer::TimersStop() {
  retransmit_handshake_->Del();
  send_keepalive_->Del();
  new_handshake_->Del();
  zero_key_material_->Del();
  persistent_keepalive_timer_->Del();
}

}  // namespace device
