// Handshake messages on the device: sending initiations and responses (with their AmneziaWG
// padding and preamble), the handshake workers, cookie replies and the rate limit under load, and
// the Noise unit called with this device's identity and index table.
#include "device/core.h"

namespace device {

// identity_ is read under the shared lock of static_mu_; the peer's shared pointer goes to the
// Noise call together with the index table.
base::Result<void> DeviceCore::CreateInitiation(Peer& peer, uint8_t msg[kMessageInitiationSize]) {
  std::shared_lock sk(static_mu_);
  return noise::CreateInitiation(identity_, peer.handshake, indices_, peer.shared_from_this(), clock_->WallNow(), msg);
}

// The sender's static key is learned from decrypting with the local identity, so the peer is
// unknown until then; an unknown key or a failed consume answers null and leaves no peer state
// changed here.
std::shared_ptr<Peer> DeviceCore::ConsumeInitiation(const uint8_t* msg) {
  std::shared_lock sk(static_mu_);
  auto opened = noise::OpenInitiation(identity_, msg);
  if (!opened) return nullptr;
  auto peer = LookupPeer(opened->remote_static);
  if (!peer || !noise::ConsumeInitiation(*opened, peer->handshake, msg, clock_->Now())) return nullptr;
  return peer;
}

base::Result<void> DeviceCore::CreateResponse(Peer& peer, uint8_t msg[kMessageResponseSize]) {
  return noise::CreateResponse(peer.handshake, indices_, peer.shared_from_this(), msg);
}

// The receiver index must name a handshake still in progress: an entry that already holds a
// keypair, or has no peer, is refused before any decryption is tried.
std::shared_ptr<Peer> DeviceCore::ConsumeResponse(const uint8_t* msg) {
  auto entry = indices_.Lookup(LoadLe32(msg + ResponseLayout::kReceiver));
  if (!entry || entry->keypair || !entry->peer) return nullptr;
  std::shared_lock sk(static_mu_);
  if (!noise::ConsumeResponse(identity_, entry->peer->handshake, msg)) return nullptr;
  return entry->peer;
}

// A null answer means derivation failed and nothing was installed.
std::shared_ptr<Keypair> DeviceCore::BeginSymmetricSession(Peer& peer) {
  auto kp = noise::DeriveKeypair(peer.handshake, indices_, clock_->Now());
  if (kp) peer.InstallKeypair(kp);
  return kp;
}
void Peer::SendHandshakeInitiation(bool is_retry) {
  if (!IsRunning()) return;
  // A retry keeps the attempt count running; any other call starts it again from 0.
  if (!is_retry) handshake_attempts_ = 0;
  Mono now = dev.clock().Now();
  auto params = dev.awg();
  bool specials = false;
  {
    std::lock_guard lk(handshake.mu);
    // Whoever calls, initiations leave at least kRekeyTimeout apart; check and stamp share
    // handshake.mu so two threads cannot both pass.
    if (handshake.last_sent_handshake && now - *handshake.last_sent_handshake < kRekeyTimeout) return;
    handshake.last_sent_handshake = now;
    // Specials go with the first initiation and then once per itime seconds; itime 0 sends them
    // every time. With itime 120 and the last specials at t=0, an initiation at t=30 goes without
    // them and one at t=125 with them.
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
  // The header is stamped before AddMacs, so the MACs are taken over the message as it is sent.
  awg::StampHeader(*params, awg::MsgType::kInitiation, msg);
  cookies.AddMacs(msg, sizeof(msg), now);
  dev.log().Verbosef("%s - Sending handshake initiation", Name());
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  // Armed before the send: the response may complete the handshake (and disarm the retry) before
  // this thread returns from sending, and a retry armed after that would start a needless new one.
  TimersHandshakeInitiated();
  auto s = SendHandshakeMessage(*params, awg::MsgType::kInitiation, Bytes(msg, sizeof(msg)), true, specials);
  if (!s.ok()) dev.log().Errorf("%s - Failed to send handshake initiation: %v", Name(), s.error());
}

void Peer::SendHandshakeResponse() {
  // Stamping last_sent_handshake here also holds back this peer's own initiation for
  // kRekeyTimeout.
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
  // The keypair is derived before the response leaves, so the session is in place before the
  // initiator can answer with its first transport message; if derivation fails, no response is
  // sent.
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
  // With plain params the message goes out as one datagram, unpadded and without a preamble.
  if (p.Plain()) return SendBuffers(std::span<const Bytes>(&msg, 1));
  std::vector<std::vector<uint8_t>> datagrams;
  if (preamble) {
    // The preamble gets wall-clock seconds, truncated to 32 bits.
    auto unix = std::chrono::duration_cast<std::chrono::seconds>(dev.clock().WallNow().time_since_epoch()).count();
    awg::Preamble(p, specials, static_cast<uint32_t>(unix), datagrams);
  }
  // The padded message is always the last datagram, after any preamble datagrams.
  awg::Pad(p, type, msg, datagrams.emplace_back());
  std::vector<Bytes> views;
  views.reserve(datagrams.size());
  for (const auto& d : datagrams) views.emplace_back(d.data(), d.size());
  return SendBuffers(views);
}

void DeviceCore::HandshakeWorker() {
  // Runs until Pop yields no job; the packet buffer goes back to the pool whatever the outcome of
  // the handling.
  while (auto job = handshake_queue_.Pop()) {
    HandleHandshake(*job, UnderLoad());
    pool_.Put(job->pkt.buf);
  }
}

// Under load when forced, when the queue holds kUnderLoadThreshold messages, or when more than
// kUnderLoadPerWindow arrive in one window. Each of these sets under_load_until_ to now plus
// kUnderLoadAfterTime, so later messages answer true until then even with a quiet queue. All times
// are Mono ticks.
bool DeviceCore::UnderLoad() {
  if (force_under_load_.load(std::memory_order_relaxed)) return true;
  const int64_t now = clock_->Now().time_since_epoch().count();
  // Handshake messages counted per window; two workers may both start a new window, which only
  // loses a count.
  constexpr int64_t kWindow = std::chrono::duration_cast<Mono::duration>(kUnderLoadWindow).count();
  if (now - window_start_.load(std::memory_order_relaxed) >= kWindow) {
    window_start_.store(now, std::memory_order_relaxed);
    window_count_.store(0, std::memory_order_relaxed);
  }
  const uint32_t in_window = window_count_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (handshake_queue_.Size() >= kUnderLoadThreshold || in_window > kUnderLoadPerWindow) {
    under_load_until_.store(now + std::chrono::duration_cast<Mono::duration>(kUnderLoadAfterTime).count(),
                            std::memory_order_relaxed);
    return true;
  }
  return now < under_load_until_.load(std::memory_order_relaxed);
}

void DeviceCore::HandleHandshake(HandshakeJob& job, bool under_load) {
  const uint8_t* m = job.pkt.data();
  size_t len = job.pkt.len;
  Mono now = clock_->Now();

  // Cookie replies skip the MAC checks and the load gate: they must name one of our own indices,
  // and ConsumeReply authenticates them.
  if (job.type == awg::MsgType::kCookieReply) {
    auto entry = indices_.Lookup(LoadLe32(m + CookieReplyLayout::kReceiver));
    if (!entry || !entry->peer) return;
    if (entry->peer->cookies.ConsumeReply(m, now))
      log_.Verbosef("%s - Received cookie response from %s", entry->peer->Name(), job.from.ToString());
    else
      log_.Verbosef("Could not decrypt invalid cookie response");
    return;
  }

  if (!cookie_checker_.CheckMac1(m, len)) {
    log_.Verbosef("Received packet with invalid mac1");
    return;
  }
  // Under load a message without a valid mac2 gets only a cookie reply and is not processed; one
  // with a valid mac2 still has to pass the per-address rate limit.
  if (under_load) {
    if (!cookie_checker_.CheckMac2(m, len, job.from, now)) {
      uint8_t reply[kMessageCookieReplySize];
      // Offset 4 holds the sender index of the incoming message, which the reply is addressed to.
      cookie_checker_.CreateReply(reply, m, len, LoadLe32(m + 4), job.from, now);
      auto params = awg();
      awg::StampHeader(*params, awg::MsgType::kCookieReply, reply);
      std::vector<uint8_t> padded;
      awg::Pad(*params, awg::MsgType::kCookieReply, Bytes(reply, sizeof(reply)), padded);
      Bytes one(padded.data(), padded.size());
      if (auto r = SendToEndpoint(std::span<const Bytes>(&one, 1), job.from); !r.ok())
        log_.Errorf("Failed to send cookie reply: %v", r.error());
      return;
    }
    if (!ratelimiter_.Allow(job.from.ip(), now)) return;
  }

  if (job.type == awg::MsgType::kInitiation) {
    auto peer = ConsumeInitiation(m);
    if (!peer) {
      log_.Verbosef("Received invalid initiation message from %s", job.from.ToString());
      return;
    }
    if (!peer->IsRunning()) return;
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    // The endpoint comes from the authenticated message, with its local source, so the response
    // leaves from where the initiation arrived.
    peer->SetEndpoint(job.from);
    log_.Verbosef("%s - Received handshake initiation", peer->Name());
    peer->rx_bytes.fetch_add(len, std::memory_order_relaxed);
    peer->SendHandshakeResponse();
    return;
  }

  auto peer = ConsumeResponse(m);
  if (!peer) {
    log_.Verbosef("Received invalid response message from %s", job.from.ToString());
    return;
  }
  if (!peer->IsRunning()) return;
  peer->SetEndpoint(job.from);
  log_.Verbosef("%s - Received handshake response", peer->Name());
  peer->rx_bytes.fetch_add(len, std::memory_order_relaxed);
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  // The initiator derives the keypair only after consuming the response, and then sends a
  // keepalive as the first transport message that confirms the session to the responder.
  if (!BeginSymmetricSession(*peer)) {
    log_.Errorf("%s - Failed to derive keypair", peer->Name());
    return;
  }
  peer->TimersSessionDerived();
  peer->TimersHandshakeComplete();
  peer->SendKeepalive();
}

}  // namespace device
