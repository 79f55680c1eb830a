// ChaCha20-Poly1305 (IETF) on transport-sized packets: libsodium against OpenSSL's EVP interface,
// and the device's AeadSeal/AeadOpen (which use the faster of the two). Bytes per second are of
// plaintext. Run: bench-device-aead [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "device/crypto.h"

namespace {

// One fixed 32-byte key shared by every benchmark, so each open benchmark can check the tag of a
// packet sealed with the same key.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Builds the 12-byte IETF nonce: four zero bytes, then the 64-bit counter copied in host byte
// order. On a little-endian host, counter 1 gives byte 4 = 1 and all other bytes 0.
void Nonce(uint8_t n[12], uint64_t counter) {
  std::memset(n, 0, 4);
  std::memcpy(n + 4, &counter, 8);
}

// Seals in place with a fresh nonce per iteration. Each round encrypts the previous round's
// ciphertext, which costs the same as encrypting plaintext.
void SodiumSeal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  size_t len = static_cast<size_t>(state.range(0));
  // The plaintext comes first, followed by 16 bytes that receive the detached Poly1305 tag.
  std::vector<uint8_t> buf(len + 16, 0xab);
  uint64_t counter = 0;
  for (auto _ : state) {
    uint8_t nonce[12];
    Nonce(nonce, counter++);
    unsigned long long maclen = 0;
    // Ciphertext overwrites the plaintext and the tag goes to buf[len..len+16). There is no
    // additional data, and the unused nsec argument is nullptr.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + len, &maclen, buf.data(), len, nullptr, 0,
                                                       nullptr, nonce, kKey);
    benchmark::DoNotOptimize(buf.data());
  }
  // Only plaintext bytes are counted, not the tag. For example, 1000 iterations at 1440 bytes
  // report 1,440,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// Arg 1: 1 keys the context once (as for a batch of one keypair) and sets only the nonce per
// packet; 0 sets key and nonce per packet.
void EvpSeal(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  bool keyed = state.range(1) != 0;
  std::vector<uint8_t> buf(len + 16, 0xab);
  // The cipher is fetched once, outside the loop, so the timing leaves out the algorithm lookup.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The first init fixes the cipher and, in keyed mode, the key. No nonce is given yet; each
  // iteration supplies it.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, keyed ? kKey : nullptr, nullptr);
  uint64_t counter = 0;
  for (auto _ : state) {
    uint8_t nonce[12];
    Nonce(nonce, counter++);
    int out = 0;
    // A null cipher keeps the context's cipher. The key argument is null in keyed mode, so only
    // the nonce changes; otherwise the key is set again on every packet.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, keyed ? nullptr : kKey, nonce);
    EVP_EncryptUpdate(ctx, buf.data(), &out, buf.data(), static_cast<int>(len));
    // Final finishes the Poly1305 computation. GET_TAG then copies the 16-byte tag just behind the
    // ciphertext.
    EVP_EncryptFinal_ex(ctx, buf.data() + out, &out);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + len);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void DeviceSeal(benchmark::State& state) {
  // Called before the first AeadSeal or AeadOpen in each device benchmark.
  device::InitCrypto();
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(len + 16, 0xab);
  uint64_t counter = 0;
  for (auto _ : state) {
    // Takes the packet counter itself rather than nonce bytes. It seals the len plaintext bytes at
    // buf in place with empty additional data, leaving the tag after them.
    device::AeadSeal(buf.data(), kKey, counter++, device::Bytes(buf.data(), len), device::Bytes());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// Opening: a sealed packet is opened over and over (the tag checks every time).
void DeviceOpen(benchmark::State& state) {
  device::InitCrypto();
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(len + 16, 0xab), buf(len + 16);
  // Sealed once, outside the timed loop, with counter 7. Every open in the loop must use that same
  // counter.
  device::AeadSeal(sealed.data(), kKey, 7, device::Bytes(sealed.data(), len), device::Bytes());
  for (auto _ : state) {
    // Opening works in place and would destroy the sealed packet. The copy restores it each round,
    // so the timed figure includes a memcpy of len+16 bytes.
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    // The span covers the ciphertext plus its 16-byte tag. A false result means the tag did not
    // verify.
    if (!device::AeadOpen(buf.data(), kKey, 7, device::Bytes(buf.data(), buf.size()), device::Bytes()))
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void SodiumOpen(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(len + 16, 0xab), buf(len + 16);
  uint8_t nonce[12];
  // The same counter 7 as DeviceOpen, encoded through Nonce.
  Nonce(nonce, 7);
  unsigned long long maclen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + len, &maclen, sealed.data(), len, nullptr,
                                                     0, nullptr, nonce, kKey);
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    // Decrypts in place, reading the tag from behind the ciphertext. A nonzero result means tag
    // verification failed.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, buf.data(), len, buf.data() + len, nullptr, 0,
                                                           nonce, kKey) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void EvpOpen(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(len + 16, 0xab), buf(len + 16);
  uint8_t nonce[12];
  Nonce(nonce, 7);
  unsigned long long maclen = 0;
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  // Sealed by libsodium, so the EVP open below also checks that the two libraries agree on the
  // format.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + len, &maclen, sealed.data(), len, nullptr,
                                                     0, nullptr, nonce, kKey);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher is set once; the key and nonce are given per iteration.
  EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    int out = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, kKey, nonce);
    EVP_DecryptUpdate(ctx, buf.data(), &out, buf.data(), static_cast<int>(len));
    // The expected tag must be set before Final. Final returns 1 only when it matches.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, buf.data() + len);
    if (EVP_DecryptFinal_ex(ctx, buf.data() + out, &out) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// The variants with room in front of the data (the device's transport path).
void DeviceSealInRoom(benchmark::State& state) {
  device::InitCrypto();
  size_t len = static_cast<size_t>(state.range(0));
  // kAeadRoom bytes of room on each side of the len data bytes. AeadSealInRoom receives a pointer
  // to the data's start.
  std::vector<uint8_t> buf(device::kAeadRoom + len + device::kAeadRoom, 0xab);
  uint64_t counter = 0;
  for (auto _ : state) {
    device::AeadSealInRoom(buf.data() + device::kAeadRoom, len, kKey, counter++);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// Opens into a second region, as the device does (the ciphertext stays where it is).
void DeviceOpenInRoom(benchmark::State& state) {
  device::InitCrypto();
  size_t len = static_cast<size_t>(state.range(0));
  // A separate output buffer, also with room on both sides, so the ciphertext is never overwritten
  // and needs no copy per round.
  std::vector<uint8_t> sealed(device::kAeadRoom + len + device::kAeadRoom, 0xab), out(device::kAeadRoom + len + device::kAeadRoom);
  uint8_t* ct = sealed.data() + device::kAeadRoom;
  device::AeadSeal(ct, kKey, 7, device::Bytes(ct, len), device::Bytes());
  for (auto _ : state) {
    // Reads len+16 bytes (ciphertext and tag) from ct and writes the plaintext after out's leading
    // room.
    if (!device::AeadOpenInRoom(out.data() + device::kAeadRoom, ct, len + 16, kKey, 7)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

}  // namespace

BENCHMARK(SodiumSeal)->Arg(64)->Arg(256)->Arg(512)->Arg(1440);
// The product yields eight runs: each of the four sizes with key-per-packet (0) and keyed-once
// (1).
BENCHMARK(EvpSeal)->ArgsProduct({{64, 256, 512, 1440}, {0, 1}});
BENCHMARK(DeviceSeal)->Arg(64)->Arg(256)->Arg(512)->Arg(1440);
BENCHMARK(SodiumOpen)->Arg(64)->Arg(256)->Arg(512)->Arg(1440);
BENCHMARK(EvpOpen)->Arg(64)->Arg(256)->Arg(512)->Arg(1440);
BENCHMARK(DeviceOpen)->Arg(64)->Arg(256)->Arg(512)->Arg(1440);
BENCHMARK(DeviceSealInRoom)->Arg(64)->Arg(256)->Arg(512)->Arg(1440);
BENCHMARK(DeviceOpenInRoom)->Arg(64)->Arg(256)->Arg(512)->Arg(1440);
