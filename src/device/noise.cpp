/*
 * Runs the Noise_IKpsk2 handshake as plain functions over a static identity, one peer's Handshake
 * and an index table. The initiator calls CreateInitiation; the responder calls OpenInitiation,
 * then ConsumeInitiation on the peer that it names, then CreateResponse; the initiator calls
 * ConsumeResponse, and both sides finish with DeriveKeypair. CreateResponse, ConsumeResponse and
 * DeriveKeypair check the state field and refuse any other state, which enforces this order. The
 * steps that change a Handshake compute in local buffers, which Scrub wipes on return. They write
 * results back only after their last failing check, so a refused step leaves the handshake
 * unchanged.
 */
#include "device/noise.h"

#include <cstring>
#include <string_view>

namespace device {

namespace {
// Both strings are hashed into every handshake's starting state, so a peer must use byte-identical
// strings or no handshake completes.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes B(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Computed once, because every handshake on both sides starts from the same two values.
struct Initial {
  uint8_t chain_key[kHashSize];
  uint8_t hash[kHashSize];
  Initial() {
    Hash(chain_key, {B(kConstruction)});
    Hash(hash, {Bytes(chain_key, kHashSize), B(kIdentifier)});
  }
};
// A function-local static, so it is built thread-safely on first use and then shared.
const Initial& Init() {
  static const Initial init;
  return init;
}

// Mixes data into the handshake hash: h = HASH(h || data).
void MixHash(uint8_t h[kHashSize], Bytes data) { Hash(h, {Bytes(h, kHashSize), data}); }

// c = KDF1(c, data).
void MixKey(uint8_t c[kHashSize], Bytes data) { Kdf(c, data, c); }

// Wipes the listed buffers when the scope ends.
class Scrub {
 public:
  // Holds at most eight entries, the size of items_; the callers here pass at most six.
  Scrub(std::initializer_list<std::pair<void*, size_t>> items) {
    for (auto item : items) items_[count_++] = item;
  }
  // Running in the destructor wipes the secrets on every return, the early failure returns
  // included.
  ~Scrub() {
    for (size_t i = 0; i < count_; ++i) Wipe(items_[i].first, items_[i].second);
  }

 private:
  std::array<std::pair<void*, size_t>, 8> items_{};
  size_t count_ = 0;
};

}  // namespace

const uint8_t* InitialChainKey() { return Init().chain_key; }
const uint8_t* InitialHash() { return Init().hash; }

std::array<uint8_t, 12> Tai64n(Wall t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // For example, a time 1.5 s after the epoch gives secs = 2^62 + 11 and nanos = 500,000,000
  // before masking.
  uint64_t secs = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(ns / 1000000000);
  uint32_t nanos = static_cast<uint32_t>(ns % 1000000000);
  // Clears the low 24 bits, so 500,000,000 becomes 486,539,264, the largest multiple of 2^24 not
  // above it.
  nanos &= ~((uint32_t{1} << 24) - 1);  // about 16 ms of resolution
  std::array<uint8_t, 12> out{};
  // Big-endian order makes a byte-wise memcmp of two timestamps order them by time, which
  // ConsumeInitiation relies on.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

// Without a private key, or when the DH fails, the secret is left all zero; the initiation
// functions test for that with IsZero and refuse the peer.
void Handshake::Precompute(const StaticIdentity& self) {
  if (!self.has_private_key || !SharedSecret(precomputed_static_static, self.private_key, remote_static))
    Wipe(precomputed_static_static);
}

namespace noise {

base::Result<void> CreateInitiation(const StaticIdentity& self, Handshake& hs, IndexTable& indices,
                                    const std::shared_ptr<Peer>& owner, Wall now, uint8_t msg[kMessageInitiationSize]) {
  if (!self.has_private_key) return base::errors::New("no private key is set");
  std::lock_guard lk(hs.mu);
  if (IsZero(hs.precomputed_static_static)) return base::errors::New("invalid static-static key");

  uint8_t hash[kHashSize], chain[kHashSize], key[kKeySize];
  Key eph{}, eph_pub{}, dh{};
  Scrub scrub({{hash, sizeof(hash)}, {chain, sizeof(chain)}, {key, sizeof(key)}, {eph.data(), 32}, {dh.data(), 32}});
  // The hash begins by mixing in the responder's static key, which binds the message to that one
  // responder.
  std::memcpy(chain, InitialChainKey(), kHashSize);
  std::memcpy(hash, InitialHash(), kHashSize);
  MixHash(hash, hs.remote_static);

  GeneratePrivateKey(eph);
  DerivePublicKey(eph_pub, eph);
  // Zeroing leaves mac1 and mac2 empty for the caller to fill.
  std::memset(msg, 0, kMessageInitiationSize);
  StoreLe32(msg, kMessageInitiationType);
  std::memcpy(msg + InitiationLayout::kEphemeral, eph_pub.data(), kKeySize);
  MixKey(chain, eph_pub);
  MixHash(hash, eph_pub);

  // Nothing in hs has been written yet, so this failure leaves the handshake as it was.
  if (!SharedSecret(dh, eph, hs.remote_static)) return base::errors::New("invalid public key");
  // The ephemeral-static DH advances the chain and gives the key that seals our static public key,
  // with the running hash as associated data.
  Kdf(chain, dh, chain, key);
  AeadSeal(msg + InitiationLayout::kStatic, key, 0, self.public_key, Bytes(hash, kHashSize));
  MixHash(hash, Bytes(msg + InitiationLayout::kStatic, kKeySize + kAeadTagSize));

  // The precomputed static-static secret keys the timestamp, so the responder must hold our static
  // key as well.
  Kdf(chain, hs.precomputed_static_static, chain, key);
  auto ts = Tai64n(now);
  AeadSeal(msg + InitiationLayout::kTimestamp, key, 0, ts, Bytes(hash, kHashSize));
  MixHash(hash, Bytes(msg + InitiationLayout::kTimestamp, ts.size() + kAeadTagSize));

  // The index of an earlier attempt is released first, so one handshake holds at most one index in
  // the table.
  if (hs.local_index) indices.Delete(hs.local_index);
  hs.local_index = indices.NewIndexForHandshake(owner);
  StoreLe32(msg + InitiationLayout::kSender, hs.local_index);
  std::memcpy(hs.hash, hash, kHashSize);
  std::memcpy(hs.chain_key, chain, kHashSize);
  hs.local_ephemeral = eph;
  hs.state = HandshakeState::kInitiationCreated;
  return {};
}

// The receive path classified the message (its header field may hold an AmneziaWG value).
std::optional<OpenedInitiation> OpenInitiation(const StaticIdentity& self, const uint8_t* msg) {
  // Touches no Handshake and takes no lock; the result tells the caller which peer's handshake to
  // lock next.
  if (!self.has_private_key) return std::nullopt;
  std::optional<OpenedInitiation> out(std::in_place);
  uint8_t key[kKeySize];
  Key dh{};
  Scrub scrub({{key, sizeof(key)}, {dh.data(), 32}});
  std::memcpy(out->chain_key, InitialChainKey(), kHashSize);
  std::memcpy(out->hash, InitialHash(), kHashSize);
  // The responder starts from its own public key, the same value the initiator mixed in as the
  // remote static key.
  MixHash(out->hash, self.public_key);

  std::memcpy(out->remote_ephemeral.data(), msg + InitiationLayout::kEphemeral, kKeySize);
  MixKey(out->chain_key, out->remote_ephemeral);
  MixHash(out->hash, out->remote_ephemeral);

  // The same ephemeral-static DH, taken from the other side: our static private key with their
  // ephemeral key.
  if (!SharedSecret(dh, self.private_key, out->remote_ephemeral)) return std::nullopt;
  Kdf(out->chain_key, dh, out->chain_key, key);
  // Fails when the message was sealed to another key or altered; the destructor of out then wipes
  // the partial hash and chain.
  if (!AeadOpen(out->remote_static.data(), key, 0, Bytes(msg + InitiationLayout::kStatic, kKeySize + kAeadTagSize),
                Bytes(out->hash, kHashSize)))
    return std::nullopt;
  MixHash(out->hash, Bytes(msg + InitiationLayout::kStatic, kKeySize + kAeadTagSize));
  return out;
}

// Copies are made before locking, because opened belongs to the caller and not to hs.
bool ConsumeInitiation(const OpenedInitiation& opened, Handshake& hs, const uint8_t* msg, Mono now) {
  uint8_t hash[kHashSize], chain[kHashSize], key[kKeySize];
  std::array<uint8_t, 12> ts{};
  Scrub scrub({{hash, sizeof(hash)}, {chain, sizeof(chain)}, {key, sizeof(key)}});
  std::memcpy(hash, opened.hash, kHashSize);
  std::memcpy(chain, opened.chain_key, kHashSize);
  std::lock_guard lk(hs.mu);
  // Refuses a peer whose static-static secret is unusable.
  if (IsZero(hs.precomputed_static_static)) return false;
  Kdf(chain, hs.precomputed_static_static, chain, key);
  // The static-static key decrypts the timestamp, which proves the initiator holds the private key
  // behind the static key it sent.
  if (!AeadOpen(ts.data(), key, 0, Bytes(msg + InitiationLayout::kTimestamp, ts.size() + kAeadTagSize), Bytes(hash, kHashSize)))
    return false;
  MixHash(hash, Bytes(msg + InitiationLayout::kTimestamp, ts.size() + kAeadTagSize));

  // Replayed or stale timestamps, and initiations arriving too fast, are refused.
  if (std::memcmp(ts.data(), hs.last_timestamp.data(), ts.size()) <= 0) return false;
  // With a 50 ms rate, an initiation arriving 30 ms after the last consumed one is refused even
  // when its timestamp is newer.
  if (hs.last_initiation_consumption && now - *hs.last_initiation_consumption < kHandshakeInitationRate) return false;

  std::memcpy(hs.hash, hash, kHashSize);
  std::memcpy(hs.chain_key, chain, kHashSize);
  // The initiator's sender index, which CreateResponse writes as the receiver field.
  hs.remote_index = LoadLe32(msg + InitiationLayout::kSender);
  hs.remote_ephemeral = opened.remote_ephemeral;
  hs.last_timestamp = ts;
  hs.last_initiation_consumption = now;
  hs.state = HandshakeState::kInitiationConsumed;
  return true;
}

base::Result<void> CreateResponse(Handshake& hs, IndexTable& indices, const std::shared_ptr<Peer>& owner,
                                  uint8_t msg[kMessageResponseSize]) {
  std::lock_guard lk(hs.mu);
  // Only a handshake that has just consumed an initiation can answer, which also stops a second
  // response to the same initiation.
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

  // Their ephemeral, then their static key, each mixed into the chain; ConsumeResponse mixes the
  // same two DHs in the same order, or the chains diverge.
  if (!SharedSecret(dh, eph, hs.remote_ephemeral)) return base::errors::New("invalid ephemeral key");
  MixKey(chain, dh);
  if (!SharedSecret(dh, eph, hs.remote_static)) return base::errors::New("invalid public key");
  MixKey(chain, dh);

  // The preshared key yields the next chain, tau for the hash and the key that seals an empty
  // payload, whose tag alone shows that both sides derived the same keys.
  Kdf(chain, hs.preshared_key, chain, tau, key);
  MixHash(hash, Bytes(tau, kHashSize));
  AeadSeal(msg + ResponseLayout::kEmpty, key, 0, Bytes(), Bytes(hash, kHashSize));
  MixHash(hash, Bytes(msg + ResponseLayout::kEmpty, kAeadTagSize));

  // The responder also takes a fresh index here, and this index names the keypair later.
  if (hs.local_index) indices.Delete(hs.local_index);
  hs.local_index = indices.NewIndexForHandshake(owner);
  StoreLe32(msg + ResponseLayout::kSender, hs.local_index);
  StoreLe32(msg + ResponseLayout::kReceiver, hs.remote_index);
  std::memcpy(hs.hash, hash, kHashSize);
  std::memcpy(hs.chain_key, chain, kHashSize);
  hs.state = HandshakeState::kResponseCreated;
  return {};
}

bool ConsumeResponse(const StaticIdentity& self, Handshake& hs, const uint8_t* msg) {
  if (!self.has_private_key) return false;
  // Read before locking, since msg is not shared state.
  uint32_t receiver = LoadLe32(msg + ResponseLayout::kReceiver);
  std::lock_guard lk(hs.mu);
  // Accepts only a response that answers the initiation now in flight, under its current index;
  // any later step has changed the state, so a replayed response is refused.
  if (hs.state != HandshakeState::kInitiationCreated || hs.local_index != receiver) return false;

  uint8_t hash[kHashSize], chain[kHashSize], key[kKeySize], tau[kHashSize];
  Key remote_eph{}, dh{};
  Scrub scrub({{hash, sizeof(hash)}, {chain, sizeof(chain)}, {key, sizeof(key)}, {tau, sizeof(tau)}, {dh.data(), 32}});
  std::memcpy(hash, hs.hash, kHashSize);
  std::memcpy(chain, hs.chain_key, kHashSize);

  std::memcpy(remote_eph.data(), msg + ResponseLayout::kEphemeral, kKeySize);
  MixKey(chain, remote_eph);
  MixHash(hash, remote_eph);
  // Ephemeral-ephemeral, then our static private key with their ephemeral, which mirrors the order
  // of CreateResponse.
  if (!SharedSecret(dh, hs.local_ephemeral, remote_eph)) return false;
  MixKey(chain, dh);
  if (!SharedSecret(dh, self.private_key, remote_eph)) return false;
  MixKey(chain, dh);

  Kdf(chain, hs.preshared_key, chain, tau, key);
  MixHash(hash, Bytes(tau, kHashSize));
  // Destination for the empty plaintext, since C++ has no zero-length arrays.
  uint8_t empty[1];
  if (!AeadOpen(empty, key, 0, Bytes(msg + ResponseLayout::kEmpty, kAeadTagSize), Bytes(hash, kHashSize))) return false;
  MixHash(hash, Bytes(msg + ResponseLayout::kEmpty, kAeadTagSize));

  std::memcpy(hs.hash, hash, kHashSize);
  std::memcpy(hs.chain_key, chain, kHashSize);
  hs.remote_index = LoadLe32(msg + ResponseLayout::kSender);
  hs.state = HandshakeState::kResponseConsumed;
  // The local ephemeral has served both of its DHs and is not needed again.
  Wipe(hs.local_ephemeral);
  return true;
}

// The keypair is made before the lock and is simply released on the nullptr path.
std::shared_ptr<Keypair> DeriveKeypair(Handshake& hs, IndexTable& indices, Mono now) {
  auto kp = std::make_shared<Keypair>();
  std::lock_guard lk(hs.mu);
  uint8_t t1[kKeySize], t2[kKeySize];
  Scrub scrub({{t1, sizeof(t1)}, {t2, sizeof(t2)}});
  // The initiator sends with the first KDF output and the responder with the second, so each
  // side's send key is the other's receive key.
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
    // Any other state gives nullptr, including a second call after a keypair was derived, because
    // Clear has reset the state.
    return nullptr;
  }
  kp->created = now;
  kp->local_index = hs.local_index;
  kp->remote_index = hs.remote_index;
  // The table entry that named the handshake now names the keypair under the same index, so
  // transport messages addressed to it find the keypair.
  indices.SwapIndexForKeypair(hs.local_index, kp);
  hs.local_index = 0;  // now owned by the keypair
  // Wipes the chain key that both transport keys came from and returns the state to kZeroed.
  hs.Clear();
  return kp;
}

}  // namespace noise
}  // namespace device
