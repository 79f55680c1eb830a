// A peer's lifecycle, endpoint and keypairs.
#include "device/core.h"

namespace device {

Peer::Peer(DeviceCore& d, const Key& k) : dev(d), public_key(k) {}

// The timers hold only a weak pointer, so one that fires after the last owner let go does nothing,
// and the peer-owned timers never keep the peer alive. `make` captures locals by reference and
// runs only inside this call.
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

// Staged packets' buffers belong to the peer, so they go back to the device's pool here.
Peer::~Peer() {
  for (auto& pkt : staged_) dev.pool().Put(pkt.buf);
}

std::string Peer::Name() const {
  std::string b64 = KeyToBase64(public_key);
  // Takes the key's first four base64 characters and the four starting at index 39, joined as the
  // header comment shows.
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

void Peer::ForgetSourceOf(const Endpoint& ep) {
  std::lock_guard lk(endpoint_mu_);
  // The comparison and the clear happen under one lock, so an endpoint set in the meantime keeps
  // its source.
  if (endpoint_ == ep) endpoint_.ClearSrc();
}

void Peer::ForgetSource() {
  std::lock_guard lk(endpoint_mu_);
  endpoint_.ClearSrc();
}

void Peer::Start() {
  // Only the call that turns running_ from false to true resets this state; repeated calls return
  // at once.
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
  // Indices are deleted after keypairs.mu is released; the keypairs themselves live on while a
  // batch still holds them.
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
  // Current and next are marked used up by moving their send nonce to the limit. Their indices
  // stay, so messages arriving with them are still looked up. Previous is untouched.
  if (keypairs.current) keypairs.current->send_nonce.store(kRejectAfterMessages);
  if (keypairs.next) keypairs.next->send_nonce.store(kRejectAfterMessages);
}

void Peer::InstallKeypair(const std::shared_ptr<Keypair>& kp) {
  std::vector<std::shared_ptr<Keypair>> dropped;
  {
    std::lock_guard lk(keypairs.mu);
    Keypairs& k = keypairs;
    // Example: previous A, current B and next C become previous C and current kp, and A and B are
    // dropped. With no next, B becomes previous and only A is dropped.
    if (kp->is_initiator) {
      // The peer may still send with a keypair it made as initiator (our next): keep that one.
      if (k.next) {
        dropped.push_back(std::move(k.previous));
        k.previous = std::move(k.next);
        dropped.push_back(std::move(k.current));
      } else {
        dropped.push_back(std::move(k.previous));
        k.previous = std::move(k.current);
      }
      k.current = kp;
      k.next.reset();
    } else {
      dropped.push_back(std::move(k.next));
      k.next = kp;
    }
  }
  for (auto& d : dropped)
    if (d) dev.indices().Delete(d->local_index);
}
bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  std::shared_ptr<Keypair> old;
  {
    std::lock_guard lk(keypairs.mu);
    // Only the pending next keypair, compared by pointer, confirms. It shifts current into
    // previous and next into current, and the old previous's index is deleted.
    if (keypairs.next != kp) return false;
    old = std::move(keypairs.previous);
    keypairs.previous = std::move(keypairs.current);
    keypairs.current = std::move(keypairs.next);
  }
  if (old) dev.indices().Delete(old->local_index);
  return true;
}

}  // namespace device
