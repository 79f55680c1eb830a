/*
 * Builds the protocol's primitives on libsodium, the BLAKE2s library and OpenSSL: hashing, a keyed
 * MAC, HMAC and the HKDF chain built on it, X25519, and ChaCha20-Poly1305 and XChaCha20-Poly1305
 * sealing and opening. Transport AEAD uses OpenSSL EVP for payloads of 512 bytes or more and
 * libsodium below that, and falls back to libsodium when EVP setup or a call fails. The EVP
 * contexts live per thread in a CryptoScratch reached through ScratchRef, and each remembers its
 * last key, so packets sharing one key only reset the nonce. The in-room variants run one ChaCha20
 * pass over zeroed room plus data, so keystream block 0 yields the Poly1305 key.
 */
#include "device/crypto.h"

#include <blake2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "device/scratch.h"

namespace device {

namespace {
// BLAKE2s block length; HMAC pads or hashes its key to exactly this many bytes.
constexpr size_t kBlake2sBlock = 64;

// Writes four zero bytes, then the counter least significant byte first, whatever the host byte
// order: counter 0x0102 gives 00 00 00 00 02 01 00 00 00 00 00 00.
void MakeNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}
}  // namespace

void InitCrypto() {
  static std::once_flag once;
  // Concurrent first callers block until the single sodium_init returns; a failure aborts, because
  // no primitive below may run without it.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

bool ConstantTimeEqual(Bytes a, Bytes b) {
  // Only the contents are compared in constant time; different lengths return at once.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsZero(Bytes b) { return sodium_is_zero(b.data(), b.size()) == 1; }

void RandomBytes(std::span<uint8_t> out) {
  InitCrypto();
  randombytes_buf(out.data(), out.size());
}

uint32_t RandomU32() {
  InitCrypto();
  return randombytes_random();
}

uint32_t RandomBelow(uint32_t n) {
  InitCrypto();
  // An n of 0 yields 0 without drawing any randomness.
  return n == 0 ? 0 : randombytes_uniform(n);
}

void Hash(uint8_t out[kHashSize], std::initializer_list<Bytes> parts) {
  blake2s_state s;
  blake2s_init(&s, kHashSize);
  // Parts are streamed into one state, so {a, b} hashes exactly like the single buffer a||b.
  for (Bytes p : parts) blake2s_update(&s, p.data(), p.size());
  blake2s_final(&s, out, kHashSize);
}

void Mac(uint8_t out[kMacSize], Bytes key, std::initializer_list<Bytes> parts) {
  blake2s_state s;
  blake2s_init_key(&s, kMacSize, key.data(), key.size());
  for (Bytes p : parts) blake2s_update(&s, p.data(), p.size());
  blake2s_final(&s, out, kMacSize);
  // The state held the key, so it is cleared before returning.
  Wipe(s);
}

// HMAC with BLAKE2s as the hash: a key longer than 64 bytes is first hashed down to 32; the key is
// zero padded to 64 bytes; the inner hash covers key^0x36 followed by the parts, and the outer
// hash covers key^0x5c followed by the inner digest.
void Hmac(uint8_t out[kHashSize], Bytes key, std::initializer_list<Bytes> parts) {
  uint8_t pad[kBlake2sBlock] = {};
  uint8_t inner[kHashSize];
  if (key.size() > kBlake2sBlock) {
    Hash(pad, {key});
  } else {
    std::memcpy(pad, key.data(), key.size());
  }
  for (auto& b : pad) b ^= 0x36;
  blake2s_state s;
  blake2s_init(&s, kHashSize);
  blake2s_update(&s, pad, sizeof(pad));
  for (Bytes p : parts) blake2s_update(&s, p.data(), p.size());
  blake2s_final(&s, inner, kHashSize);
  // Turns the inner pad into the outer pad in place without the raw key: (k ^ 0x36) ^ 0x36 ^ 0x5c
  // = k ^ 0x5c.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  blake2s_init(&s, kHashSize);
  blake2s_update(&s, pad, sizeof(pad));
  blake2s_update(&s, inner, sizeof(inner));
  blake2s_final(&s, out, kHashSize);
  Wipe(pad);
  Wipe(inner);
  Wipe(s);
}

// prk = HMAC(chaining_key, input); t1 = HMAC(prk, 0x01); t2 = HMAC(prk, t1||0x02); t3 = HMAC(prk,
// t2||0x03). t1 must be non-null, and t3 is written only when t2 is also given.
void Kdf(const uint8_t chaining_key[kHashSize], Bytes input, uint8_t* t1, uint8_t* t2, uint8_t* t3) {
  uint8_t prk[kHashSize];
  // One extra byte so the block counter can be appended to the previous output.
  uint8_t prev[kHashSize + 1];
  Hmac(prk, Bytes(chaining_key, kHashSize), {input});
  const uint8_t one = 1;
  Hmac(prev, Bytes(prk, kHashSize), {Bytes(&one, 1)});
  std::memcpy(t1, prev, kHashSize);
  if (t2) {
    // prev[0, 32) already holds t1 from the first HMAC, so appending 2 gives t1||0x02.
    prev[kHashSize] = 2;
    uint8_t next[kHashSize];
    Hmac(next, Bytes(prk, kHashSize), {Bytes(prev, kHashSize + 1)});
    std::memcpy(t2, next, kHashSize);
    if (t3) {
      // t3 chains from t2, so t2 replaces t1 in front of the counter byte.
      std::memcpy(prev, next, kHashSize);
      prev[kHashSize] = 3;
      Hmac(next, Bytes(prk, kHashSize), {Bytes(prev, kHashSize + 1)});
      std::memcpy(t3, next, kHashSize);
    }
    Wipe(next);
  }
  // prk and the intermediate outputs are key material and must not stay on the stack.
  Wipe(prk);
  Wipe(prev);
}

void ClampPrivateKey(Key& k) {
  // 248 clears the low three bits; & 127 clears the top bit and | 64 sets the one below it.
  // Example: first byte 0xFF becomes 0xF8, last byte 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
}

void GeneratePrivateKey(Key& out) {
  RandomBytes(out);
  // Clamped at generation, so the stored private key is already in the form X25519 uses.
  ClampPrivateKey(out);
}

void DerivePublicKey(Key& pub, const Key& priv) {
  InitCrypto();
  crypto_scalarmult_base(pub.data(), priv.data());
}

bool SharedSecret(Key& out, const Key& priv, const Key& pub) {
  InitCrypto();
  // libsodium refuses (returns -1) when the result is all zero.
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

// Transport AEAD. Measured with bench/device (bench-device-aead): OpenSSL's EVP ChaCha20-Poly1305 is
// about 1.4 times as fast as libsodium's from 512 bytes up (its wide vector paths start there), while
// below that libsodium is faster (EVP's per-call overhead dominates). Both compute the same function.
constexpr size_t kEvpMinSize = 512;

namespace {

// One EVP context per thread and direction, keyed lazily; re-keyed only when the key changes (a
// batch of packets shares one key), otherwise only the nonce is set.
class EvpAead {
 public:
  // When the cipher fetch, context allocation or direction setup fails, both are freed and nulled;
  // ok() then reports false and the callers use libsodium instead.
  explicit EvpAead(bool encrypt) : encrypt_(encrypt) {
    cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    if (!cipher_ || !ctx_ || EVP_CipherInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(ctx_);
      EVP_CIPHER_free(cipher_);
      ctx_ = nullptr;
      cipher_ = nullptr;
    }
  }
  ~EvpAead() {
    EVP_CIPHER_CTX_free(ctx_);  // cleanses the key schedule
    EVP_CIPHER_free(cipher_);
    Wipe(key_);
  }
  bool ok() const { return ctx_ != nullptr; }

  // A key equal to the cached one (compared with CRYPTO_memcmp) is passed to EVP as null, so EVP
  // keeps the existing key schedule and only the nonce is reset.
  bool Start(const uint8_t key[kKeySize], const uint8_t nonce[12]) {
    const uint8_t* k = nullptr;
    if (!keyed_ || CRYPTO_memcmp(key_, key, kKeySize) != 0) {
      std::memcpy(key_, key, kKeySize);
      keyed_ = true;
      k = key_;
    }
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, k, nonce, encrypt_ ? 1 : 0) == 1) return true;
    // After a failed init the cached key may not be in the context, so the next call is forced to
    // re-key.
    keyed_ = false;
    return false;
  }
  EVP_CIPHER_CTX* ctx() { return ctx_; }

 private:
  bool encrypt_;
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint8_t key_[kKeySize] = {};
  bool keyed_ = false;
};

// The thread's contexts, in its scratch (below).
EvpAead& Sealer(Scratch& s);
EvpAead& Opener(Scratch& s);

// False on any EVP failure; the additional data is fed with a null output buffer, then the
// ciphertext goes to dst and the 16-byte tag directly behind it at dst + plaintext.size().
bool EvpSeal(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[12], Bytes plaintext, Bytes ad) {
  ScratchRef s;
  EvpAead& a = Sealer(*s);
  if (!a.ok() || !a.Start(key, nonce)) return false;
  int out = 0;
  if (!ad.empty() && EVP_CipherUpdate(a.ctx(), nullptr, &out, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (EVP_CipherUpdate(a.ctx(), dst, &out, plaintext.data(), static_cast<int>(plaintext.size())) != 1) return false;
  int fin = 0;
  if (EVP_CipherFinal_ex(a.ctx(), dst + out, &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(a.ctx(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, dst + plaintext.size()) == 1;
}

// 1 opened, 0 did not authenticate, -1 EVP unavailable.
int EvpOpen(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[12], Bytes ciphertext, Bytes ad) {
  ScratchRef s;
  EvpAead& a = Opener(*s);
  if (!a.ok() || !a.Start(key, nonce)) return -1;
  // Callers must pass at least 16 bytes; AeadOpen checks this before calling, otherwise the
  // subtraction wraps.
  size_t n = ciphertext.size() - kAeadTagSize;
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ciphertext.data() + n, kAeadTagSize);  // dst may overlap the tag's bytes
  int out = 0;
  if (!ad.empty() && EVP_CipherUpdate(a.ctx(), nullptr, &out, ad.data(), static_cast<int>(ad.size())) != 1) return -1;
  if (EVP_CipherUpdate(a.ctx(), dst, &out, ciphertext.data(), static_cast<int>(n)) != 1) return -1;
  // The expected tag is set before Final, which succeeds only when the computed tag matches it.
  if (EVP_CIPHER_CTX_ctrl(a.ctx(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) return -1;
  int fin = 0;
  if (EVP_CipherFinal_ex(a.ctx(), dst + out, &fin) == 1) return 1;
  sodium_memzero(dst, n);  // no unauthenticated plaintext is left behind
  return 0;
}

}  // namespace

void AeadSeal(uint8_t* dst, const uint8_t key[kKeySize], uint64_t counter, Bytes plaintext, Bytes ad) {
  uint8_t nonce[12];
  MakeNonce(nonce, counter);
  // The threshold applies to the plaintext length: a 1400-byte packet goes through EVP, a 100-byte
  // one straight to libsodium, and a failed EVP call also lands in libsodium.
  if (plaintext.size() >= kEvpMinSize && EvpSeal(dst, key, nonce, plaintext, ad)) return;
  unsigned long long maclen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(dst, dst + plaintext.size(), &maclen, plaintext.data(), plaintext.size(),
                                                     ad.data(), ad.size(), nullptr, nonce, key);
}

bool AeadOpen(uint8_t* dst, const uint8_t key[kKeySize], uint64_t counter, Bytes ciphertext, Bytes ad) {
  if (ciphertext.size() < kAeadTagSize) return false;
  uint8_t nonce[12];
  MakeNonce(nonce, counter);
  size_t n = ciphertext.size() - kAeadTagSize;
  // Measured on the plaintext length n, so a 528-byte ciphertext (512 plaintext bytes) takes the
  // EVP path.
  if (n >= kEvpMinSize) {
    int r = EvpOpen(dst, key, nonce, ciphertext, ad);
    // 1 and 0 are final answers; only -1 (EVP unusable) falls through to libsodium.
    if (r >= 0) return r == 1;
  }
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(dst, nullptr, ciphertext.data(), n, ciphertext.data() + n, ad.data(),
                                                            ad.size(), nonce, key) == 0;
}

namespace {

// ChaCha20 (EVP's, whose 16-byte IV is the 32-bit block counter then the nonce) and Poly1305
// (EVP_MAC's), one pair per thread.
class RoomAead {
 public:
  static constexpr size_t kChachaBlock = 64;
  // Room must hold at least one whole block, so block 0, whose first 32 bytes are the Poly1305
  // key, lands entirely in the room.
  static_assert(kAeadRoom >= kChachaBlock);
  RoomAead() {
    chacha_ = EVP_CIPHER_CTX_new();
    mac_ = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    poly_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
    // Only the cipher is set here; key and IV are supplied on each Chacha call.
    if (!chacha_ || !poly_ || EVP_EncryptInit_ex(chacha_, EVP_chacha20(), nullptr, nullptr, nullptr) != 1) {
      EVP_MAC_CTX_free(poly_);
      EVP_MAC_free(mac_);
      EVP_CIPHER_CTX_free(chacha_);
      chacha_ = nullptr;
      poly_ = nullptr;
      mac_ = nullptr;
    }
  }
  ~RoomAead() {
    EVP_MAC_CTX_free(poly_);
    EVP_MAC_free(mac_);
    EVP_CIPHER_CTX_free(chacha_);  // cleanses the key
    Wipe(key_);
  }
  RoomAead(const RoomAead&) = delete;
  RoomAead& operator=(const RoomAead&) = delete;
  bool ok() const { return chacha_ != nullptr; }

  // dst[0, n) = src[0, n) xor the keystream from block 0 on, n rounded up to whole blocks.
  bool Chacha(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[kKeySize], uint64_t counter) {
    // IV bytes 0 to 3 are the block counter, left zero so the keystream starts at block 0;
    // MakeNonce puts the protocol nonce in bytes 4 to 15.
    uint8_t iv[16] = {};
    MakeNonce(iv + 4, counter);
    int out = 0;
    // Rounds up to a multiple of 64: 64 bytes of room plus 100 bytes of data gives 164, then 192,
    // so 28 bytes past the data are read and written, which is why room is needed behind it.
    n = (n + kChachaBlock - 1) & ~(kChachaBlock - 1);
    // Keyed again only when the key changes (a batch shares one): about 30 ns a packet less.
    const uint8_t* k = nullptr;
    if (!keyed_ || CRYPTO_memcmp(key_, key, kKeySize) != 0) {
      std::memcpy(key_, key, kKeySize);
      keyed_ = true;
      k = key_;
    }
    if (EVP_EncryptInit_ex(chacha_, nullptr, nullptr, k, iv) != 1) {
      keyed_ = false;
      return false;
    }
    return EVP_EncryptUpdate(chacha_, dst, &out, src, static_cast<int>(n)) == 1;
  }
  // The AEAD's tag over ciphertext ct[0, n) without additional data.
  bool Tag(uint8_t tag[kAeadTagSize], const uint8_t poly_key[32], const uint8_t* ct, size_t n) {
    static const uint8_t kZeros[16] = {};
    uint8_t lengths[16] = {};
    for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<uint8_t>(uint64_t{n} >> (8 * i));
    size_t out = 0;
    // (16 - n % 16) % 16 pads n = 100 with 12 zeros and n = 32 with none.
    return EVP_MAC_init(poly_, poly_key, 32, nullptr) == 1 && EVP_MAC_update(poly_, ct, n) == 1 &&
           EVP_MAC_update(poly_, kZeros, (16 - n % 16) % 16) == 1 && EVP_MAC_update(poly_, lengths, sizeof(lengths)) == 1 &&
           EVP_MAC_final(poly_, tag, &out, kAeadTagSize) == 1 && out == kAeadTagSize;
  }

 private:
  EVP_CIPHER_CTX* chacha_ = nullptr;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* poly_ = nullptr;
  uint8_t key_[kKeySize] = {};
  bool keyed_ = false;
};

}  // namespace

// One thread's AEAD contexts (device/scratch.h).
struct CryptoScratch {
  // Each thread gets one sealer, one opener and one room context; one whose setup failed still
  // exists with ok() false.
  EvpAead sealer{true};
  EvpAead opener{false};
  RoomAead room;
};

CryptoScratch* NewCryptoScratch() { return new CryptoScratch; }
void DeleteCryptoScratch(CryptoScratch* c) { delete c; }

namespace {

// Declared above and defined here once CryptoScratch is complete, so EvpSeal and EvpOpen can reach
// the thread's contexts.
EvpAead& Sealer(Scratch& s) { return s.crypto().sealer; }
EvpAead& Opener(Scratch& s) { return s.crypto().opener; }

}  // namespace

// The zeroed room encrypts to keystream block 0 itself, while data encrypts with blocks 1 onward
// as the IETF AEAD requires; the first 32 room bytes become the Poly1305 key, the room is cleared
// again, and the tag is computed over the ciphertext and written at data + len.
void AeadSealInRoom(uint8_t* data, size_t len, const uint8_t key[kKeySize], uint64_t counter) {
  ScratchRef s;
  RoomAead& r = s->crypto().room;
  uint8_t* room = data - kAeadRoom;
  std::memset(room, 0, kAeadRoom);
  uint8_t poly_key[32];
  bool ok = r.ok() && r.Chacha(room, room, kAeadRoom + len, key, counter);
  if (ok) {
    std::memcpy(poly_key, room, sizeof(poly_key));
    // Clears the keystream from the room and leaves it zero, as the caller expects.
    std::memset(room, 0, kAeadRoom);
    ok = r.Tag(data + len, poly_key, data, len);
    Wipe(poly_key);
    if (ok) return;
    // Unreachable with a working library; the data is ciphertext now: back to plaintext first.
    (void)r.Chacha(room, room, kAeadRoom + len, key, counter);
    std::memset(room, 0, kAeadRoom);
  }
  // Reached when the room context is unusable or a step failed; the general path seals the
  // plaintext in place.
  AeadSeal(data, key, counter, Bytes(data, len), Bytes());
}

// src's room is zeroed so dst's room receives keystream block 0 (the Poly1305 key), and dst gets
// the plaintext; the tag is computed over src's ciphertext, which stays intact because the buffers
// are distinct.
bool AeadOpenInRoom(uint8_t* dst, uint8_t* src, size_t len, const uint8_t key[kKeySize], uint64_t counter) {
  if (len < kAeadTagSize) return false;
  size_t n = len - kAeadTagSize;
  ScratchRef s;
  RoomAead& r = s->crypto().room;
  uint8_t* src_room = src - kAeadRoom;
  uint8_t* dst_room = dst - kAeadRoom;
  std::memset(src_room, 0, kAeadRoom);
  if (!r.ok() || !r.Chacha(dst_room, src_room, kAeadRoom + n, key, counter)) {
    // The room may hold partial keystream; it is cleared before the general path opens src into
    // dst.
    std::memset(dst_room, 0, kAeadRoom);
    return AeadOpen(dst, key, counter, Bytes(src, len), Bytes());
  }
  uint8_t tag[kAeadTagSize];
  // The Poly1305 key is read from the first 32 bytes of dst's room; the received tag is compared
  // with CRYPTO_memcmp so the comparison time does not depend on the bytes.
  bool ok = r.Tag(tag, dst_room, src, n) && CRYPTO_memcmp(tag, src + n, kAeadTagSize) == 0;
  // Clears the Poly1305 key whether or not the packet authenticated.
  std::memset(dst_room, 0, kAeadRoom);
  if (!ok) sodium_memzero(dst, n);  // no unauthenticated plaintext is left behind
  return ok;
}

void XAeadSeal(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[kXNonceSize], Bytes plaintext, Bytes ad) {
  unsigned long long maclen = 0;
  // The 24-byte nonce is used as given, and the tag lands directly behind the ciphertext at dst +
  // plaintext.size().
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(dst, dst + plaintext.size(), &maclen, plaintext.data(), plaintext.size(),
                                                      ad.data(), ad.size(), nullptr, nonce, key);
}

bool XAeadOpen(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[kXNonceSize], Bytes ciphertext, Bytes ad) {
  // Rejects input shorter than a tag before the subtraction below can wrap.
  if (ciphertext.size() < kAeadTagSize) return false;
  size_t n = ciphertext.size() - kAeadTagSize;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(dst, nullptr, ciphertext.data(), n, ciphertext.data() + n, ad.data(),
                                                             ad.size(), nonce, key) == 0;
}

std::string KeyToHex(const Key& k) {
  char buf[kKeySize * 2 + 1];
  // buf holds 64 digits plus the terminator sodium_bin2hex writes; the string keeps only the
  // digits.
  sodium_bin2hex(buf, sizeof(buf), k.data(), k.size());
  return std::string(buf, kKeySize * 2);
}

base::Result<Key> KeyFromHex(std::string_view hex) {
  // Length is checked first, so every index in the loop is in range.
  if (hex.size() != kKeySize * 2) return base::Errorf("invalid key length %d", hex.size());
  Key k{};
  for (size_t i = 0; i < kKeySize; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = hex[2 * i + j];
      int d = base::HexDigitValue(c);
      if (d < 0) return base::Errorf("invalid hex character %q", std::string(1, c));
      // High digit first: "a1" gives 10 * 16 + 1 = 161.
      v = v * 16 + d;
    }
    k[i] = static_cast<uint8_t>(v);
  }
  return k;
}

std::string KeyToBase64(const Key& k) {
  // ENCODED_LEN counts the terminator: 32 bytes encode to 44 characters plus a NUL.
  char buf[sodium_base64_ENCODED_LEN(kKeySize, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(buf, sizeof(buf), k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(buf);
}

base::Result<Key> KeyFromBase64(std::string_view b64) {
  InitCrypto();
  Key k{};
  size_t len = 0;
  const char* end = nullptr;
  // Rejects a decode error, any trailing characters (end must reach the end of the text), and a
  // decoded length other than 32; no characters are skipped because the ignore set is null.
  if (sodium_base642bin(k.data(), k.size(), b64.data(), b64.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size() || len != kKeySize)
    return base::Errorf("invalid base64 key");
  return k;
}

}  // namespace device
