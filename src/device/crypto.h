// The primitives of the WireGuard protocol: BLAKE2s hash, keyed MAC, HMAC and the HKDF chain,
// X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305, random bytes, constant-time helpers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace device {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using Bytes = std::span<const uint8_t>;

// Calls sodium_init once; every entry point of the library calls it before using a primitive.
void InitCrypto();

// Overwrites memory so that the compiler cannot drop the store.
void Wipe(void* p, size_t n);
template <class T>
void Wipe(T& v) {
  Wipe(&v, sizeof(v));
}

bool ConstantTimeEqual(Bytes a, Bytes b);
bool IsZero(Bytes b);  // constant time
void RandomBytes(std::span<uint8_t> out);
uint32_t RandomU32();
uint32_t RandomBelow(uint32_t n);  // uniform in [0, n)

// BLAKE2s-256 over the concatenation of parts.
void Hash(uint8_t out[kHashSize], std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (the protocol's MAC).
void Mac(uint8_t out[kMacSize], Bytes key, std::initializer_list<Bytes> parts);
// HMAC-BLAKE2s-256.
void Hmac(uint8_t out[kHashSize], Bytes key, std::initializer_list<Bytes> parts);

// HKDF over HMAC-BLAKE2s: derives one to three 32-byte keys from the chaining key and input.
void Kdf(const uint8_t chaining_key[kHashSize], Bytes input, uint8_t* t1, uint8_t* t2 = nullptr, uint8_t* t3 = nullptr);

// X25519. A private key is clamped (the three low bits and the top bit cleared, the next bit set)
// as X25519 uses it.
void ClampPrivateKey(Key& k);
void GeneratePrivateKey(Key& out);
void DerivePublicKey(Key& pub, const Key& priv);
// Shared secret; false when the result is all zero (low-order point).
[[nodiscard]] bool SharedSecret(Key& out, const Key& priv, const Key& pub);

// ChaCha20-Poly1305 (IETF) with the protocol's nonce: four zero bytes and a 64-bit little-endian
// counter. `dst` gets plaintext.size() + 16 bytes; dst may equal the plaintext's start.
void AeadSeal(uint8_t* dst, const uint8_t key[kKeySize], uint64_t counter, Bytes plaintext, Bytes ad);
// Opens ciphertext (with tag) into dst (ciphertext.size() - 16 bytes); false when it does not
// authenticate. dst may equal the ciphertext's start.
[[nodiscard]] bool AeadOpen(uint8_t* dst, const uint8_t key[kKeySize], uint64_t counter, Bytes ciphertext, Bytes ad);

// The same AEAD for transport data with room around it: ChaCha20 runs once over the room in front
// (zeroed) and the data, rounded up to whole blocks, so the Poly1305 key (keystream block 0) comes
// out of the same wide vector pass as the data's keystream rather than from a slow single-block call
// of its own, and no partial block takes the library's slow tail path. Needs kAeadRoom bytes in
// front of the data (overwritten, left zero) and behind it (the tag, and scratch).
inline constexpr size_t kAeadRoom = 64;
// Seals data[0, len) in place and writes the tag behind it.
void AeadSealInRoom(uint8_t* data, size_t len, const uint8_t key[kKeySize], uint64_t counter);
// Opens src[0, len) (tag included) into dst (len - 16 bytes); src and dst, each with its room, must
// not overlap. src keeps its ciphertext; dst holds zeros when it fails.
[[nodiscard]] bool AeadOpenInRoom(uint8_t* dst, uint8_t* src, size_t len, const uint8_t key[kKeySize], uint64_t counter);

// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void XAeadSeal(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[kXNonceSize], Bytes plaintext, Bytes ad);
[[nodiscard]] bool XAeadOpen(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[kXNonceSize], Bytes ciphertext,
                             Bytes ad);

// Key texts: 64 hexadecimal digits (UAPI) and standard base64 (wg tool output, logs).
std::string KeyToHex(const Key& k);
base::Result<Key> KeyFromHex(std::string_view hex);
std::string KeyToBase64(const Key& k);
base::Result<Key> KeyFromBase64(std::string_view b64);

}  // namespace device
