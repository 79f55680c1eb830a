// The Noise_IKpsk2 messages: initiation, response and the derivation of transport keys.
#include <cstring>

#include "device/core.h"

namespace device {

namespace {

// Mixes data into the handshake hash: h = HASH(h || data).
void MixHash(uint8_t h[kHashSize], Bytes data) { Hash(h, {Bytes(h, kHashSize), data}); }

// c = KDF1(c, data).
void MixKey(uint8_t c[kHashSize], Bytes data) { Kdf(c, data, c); }

// Wipes the listed buffers when the scope ends.
class Scrub {
 public:
  Scrub(std::initializer_list<std::pair<void*, size_t>> items) {
    for (auto item : items) items_[count_++] = item;
  }
  ~Scrub() {
    for (size_t i = 0; i < count_; ++i) Wipe(items_[i].first, items_[i].second);
  }

 private:
  std::array<std::pair<void*, size_t>, 8> items_{};
  size_t count_ = 0;
};

}  // namespace

base::Result<void> DeviceCore::CreateInitiation(Peer& peer, uint8_t msg[kMessageInitiationSize]) {
  std::shared_lock sk(static_mu_);
  if (!has_private_key_) return base::errors::New("no private key is set");
  Handshake& hs = peer.handshake;
  std::lock_guard lk(hs.mu);
  if (IsZero(hs.precomputed_static_static)) return base::errors::New("invalid static-static key");

  uint8_t hash[kHashSize], chain[kHashSize], key[kKeySize];
  Key eph{}, eph_pub{}, dh{};
  Scrub scrub({{hash, sizeof(hash)}, {chain, sizeof(chain)}, {key, sizeof(key)}, {eph.data(), 32}, {dh.data(), 32}});
  std::memcpy(chain, InitialChainKey(), kHashSize);
  std::memcpy(hash, InitialHash(), kHashSize);
  MixHash(hash, peer.public_key);

  GeneratePrivateKey(eph);
  DerivePublicKey(eph_pub, eph);
  std::memset(msg, 0, kMessageInitiationSize);
  StoreLe32(msg, kMessageInitiationType);
  std::memcpy(msg + InitiationLayout::kEphemeral, eph_pub.data(), kKeySize);
  MixKey(chain, eph_pub);
  MixHash(hash, eph_pub);

  if (!SharedSecret(dh, eph, peer.public_key)) return base::errors::New("invalid public key");
  Kdf(chain, dh, chain, key);
  AeadSeal(msg + InitiationLayout::kStatic, key, 0, public_key_, Bytes(hash, kHashSize));
  MixHash(hash, Bytes(msg + InitiationLayout::kStatic, kKeySize + kAeadTagSize));

  Kdf(chain, hs.precomputed_static_static, chain, key);
  auto ts = Tai64n(clock_->WallNow());
  AeadSeal(msg + InitiationLayout::kTimestamp, key, 0, ts, Bytes(hash, kHashSize));
  MixHash(hash, Bytes(msg + InitiationLayout::kTimestamp, ts.size() + kAeadTagSize));

  if (hs.local_index) indices_.Delete(hs.local_index);
  hs.local_index = indices_.NewIndexForHandshake(peer.shared_from_this());
  StoreLe32(msg + InitiationLayout::kSender, hs.local_index);
  std::memcpy(hs.hash, hash, kHashSize);
  std::memcpy(hs.chain_key, chain, kHashSize);
  hs.local_ephemeral = eph;
  hs.state = HandshakeState::kInitiationCreated;
  return {};
}

// The receive path classified the message (its header field may hold an AmneziaWG value).
std::shared_ptr<Peer> DeviceCore::ConsumeInitiation(const uint8_t* msg) {
  std::shared_lock sk(static_mu_);
  if (!has_private_key_) return nullptr;

  uint8_t hash[kHashSize], chain[kHashSize], key[kKeySize];
  Key remote_eph{}, dh{}, remote_static{};
  std::array<uint8_t, 12> ts{};
  Scrub scrub({{hash, sizeof(hash)}, {chain, sizeof(chain)}, {key, sizeof(key)}, {dh.data(), 32}});
  std::memcpy(chain, InitialChainKey(), kHashSize);
  std::memcpy(hash, InitialHash(), kHashSize);
  MixHash(hash, public_key_);

  std::memcpy(remote_eph.data(), msg + InitiationLayout::kEphemeral, kKeySize);
  MixKey(chain, remote_eph);
  MixHash(hash, remote_eph);

  if (!SharedSecret(dh, private_key_, remote_eph)) return nullptr;
  Kdf(chain, dh, chain, key);
  if (!AeadOpen(remote_static.data(), key, 0, Bytes(msg + InitiationLayout::kStatic, kKeySize + kAeadTagSize),
                Bytes(hash, kHashSize)))
    return nullptr;
  MixHash(hash, Bytes(msg + InitiationLayout::kStatic, kKeySize + kAeadTagSize));

  auto peer = LookupPeer(remote_static);
  if (!peer) return nullptr;
  Handshake& hs = peer->handshake;
  std::lock_guard lk(hs.mu);
  if (IsZero(hs.precomputed_static_static)) return nullptr;
  Kdf(chain, hs.precomputed_static_static, chain, key);
  if (!AeadOpen(ts.data(), key, 0, Bytes(msg + InitiationLayout::kTimestamp, ts.size() + kAeadTagSize), Bytes(hash, kHashSize)))
    return nullptr;
  MixHash(hash, Bytes(msg + InitiationLayout::kTimestamp, ts.size() + kAeadTagSize));

  // Replayed or stale timestamps, and initiations arriving too fast, are refused.
  if (std::memcmp(ts.data(), hs.last_timestamp.data(), ts.size()) <= 0) return nullptr;
  Mono now = clock_->Now();
  if (hs.last_initiation_consumption && now - *hs.last_initiation_consumption < kHandshakeInitationRate) return nullptr;

  std::memcpy(hs.hash, hash, kHashSize);
  std::memcpy(hs.chain_key, chain, kHashSize);
  hs.remote_index = LoadLe32(msg + InitiationLayout::kSender);
  hs.remote_ephemeral = remote_eph;
  hs.last_timestamp = ts;
  hs.last_initiation_consumption = now;
  hs.state = HandshakeState::kInitiationConsumed;
  return peer;
}

base::Result<void> DeviceCore::CreateResponse(Peer& peer, uint8_t msg[kMessageResponseSize]) {
  Handshake& hs = peer.handshake;
  std::lock_guard lk(hs.mu);
  if (hs.state != HandshakeState::kInitiationConsumed) return base::errors::New("handshake initiation must be consumed first");

  uint8_t hash[kHashSize], chain[kHashSize], key[kKeySize], tau[kHashSize];
  Key eph{}, eph_pub{}, dh{};
  Scrub scrub({{hash, sizeof(hash)}, {chain, sizeof(chain)}, {key, sizeof(key)}, {tau, sizeof(tau)}, {eph.data(), 32},
               {dh.data(), 32}});
  std::memcpy(hash, hs.hash, kHashSize);
  std::memcpy(chain, hs.chain_key, kHashSize);

  GeneratePrivateKey(eph);
  DerivePublicKey(eph_pub, eph);
  std::memset(msg, 0, kMessageResponseSize);
  StoreLe32(msg, kMessageResponseType);
  std::memcpy(msg + ResponseLayout::kEphemeral, eph_pub.data(), kKeySize);
  MixKey(chain, eph_pub);
  MixHash(hash, eph_pub);

  if (!SharedSecret(dh, eph, hs.remote_ephemeral)) return base::errors::New("invalid ephemeral key");
  MixKey(chain, dh);
  if (!SharedSecret(dh, eph, hs.remote_static)) return base::errors::New("invalid public key");
  MixKey(chain, dh);

  Kdf(chain, hs.preshared_key, chain, tau, key);
  MixHash(hash, Bytes(tau, kHashSize));
  AeadSeal(msg + ResponseLayout::kEmpty, key, 0, Bytes(), Bytes(hash, kHashSize));
  MixHash(hash, Bytes(msg + ResponseLayout::kEmpty, kAeadTagSize));

  if (hs.local_index) indices_.Delete(hs.local_index);
  hs.local_index = indices_.NewIndexForHandshake(peer.shared_from_this());
  StoreLe32(msg + ResponseLayout::kSender, hs.local_index);
  StoreLe32(msg + ResponseLayout::kReceiver, hs.remote_index);
  std::memcpy(hs.hash, hash, kHashSize);
  std::memcpy(hs.chain_key, chain, kHashSize);
  hs.state = HandshakeState::kResponseCreated;
  return {};
}

std::shared_ptr<Peer> DeviceCore::ConsumeResponse(const uint8_t* msg) {
  uint32_t receiver = LoadLe32(msg + ResponseLayout::kReceiver);
  auto entry = indices_.Lookup(receiver);
  if (!entry || entry->keypair || !entry->peer) return nullptr;
  auto peer = entry->peer;

  std::shared_lock sk(static_mu_);
  if (!has_private_key_) return nullptr;
  Handshake& hs = peer->handshake;
  std::lock_guard lk(hs.mu);
  if (hs.state != HandshakeState::kInitiationCreated || hs.local_index != receiver) return nullptr;

  uint8_t hash[kHashSize], chain[kHashSize], key[kKeySize], tau[kHashSize];
  Key remote_eph{}, dh{};
  Scrub scrub({{hash, sizeof(hash)}, {chain, sizeof(chain)}, {key, sizeof(key)}, {tau, sizeof(tau)}, {dh.data(), 32}});
  std::memcpy(hash, hs.hash, kHashSize);
  std::memcpy(chain, hs.chain_key, kHashSize);

  std::memcpy(remote_eph.data(), msg + ResponseLayout::kEphemeral, kKeySize);
  MixKey(chain, remote_eph);
  MixHash(hash, remote_eph);
  if (!SharedSecret(dh, hs.local_ephemeral, remote_eph)) return nullptr;
  MixKey(chain, dh);
  if (!SharedSecret(dh, private_key_, remote_eph)) return nullptr;
  MixKey(chain, dh);

  Kdf(chain, hs.preshared_key, chain, tau, key);
  MixHash(hash, Bytes(tau, kHashSize));
  uint8_t empty[1];
  if (!AeadOpen(empty, key, 0, Bytes(msg + ResponseLayout::kEmpty, kAeadTagSize), Bytes(hash, kHashSize))) return nullptr;
  MixHash(hash, Bytes(msg + ResponseLayout::kEmpty, kAeadTagSize));

  std::memcpy(hs.hash, hash, kHashSize);
  std::memcpy(hs.chain_key, chain, kHashSize);
  hs.remote_index = LoadLe32(msg + ResponseLayout::kSender);
  hs.state = HandshakeState::kResponseConsumed;
  Wipe(hs.local_ephemeral);
  return peer;
}

std::shared_ptr<Keypair> DeviceCore::BeginSymmetricSession(Peer& peer) {
  Handshake& hs = peer.handshake;
  auto kp = std::make_shared<Keypair>();
  {
    std::lock_guard lk(hs.mu);
    uint8_t t1[kKeySize], t2[kKeySize];
    if (hs.state == HandshakeState::kResponseConsumed) {
      Kdf(hs.chain_key, Bytes(), t1, t2);
      std::memcpy(kp->send_key.data(), t1, kKeySize);
      std::memcpy(kp->recv_key.data(), t2, kKeySize);
      kp->is_initiator = true;
    } else if (hs.state == HandshakeState::kResponseCreated) {
      Kdf(hs.chain_key, Bytes(), t1, t2);
      std::memcpy(kp->send_key.data(), t2, kKeySize);
      std::memcpy(kp->recv_key.data(), t1, kKeySize);
      kp->is_initiator = false;
    } else {
      return nullptr;
    }
    Wipe(t1);
    Wipe(t2);
    kp->created = clock_->Now();
    kp->local_index = hs.local_index;
    kp->remote_index = hs.remote_index;
    indices_.SwapIndexForKeypair(hs.local_index, kp);
    hs.local_index = 0;  // now owned by the keypair
    hs.Clear();
  }

  std::vector<std::shared_ptr<Keypair>> dropped;
  {
    std::lock_guard lk(peer.keypairs.mu);
    Keypairs& k = peer.keypairs;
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
    if (d) indices_.Delete(d->local_index);
  return kp;
}

}  // namespace device
