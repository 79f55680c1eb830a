#include "device/obfuscation/obfuscation.h"

#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "device/obfuscation/keystream.h"

namespace device::obfuscation {
namespace detail {

namespace {

// Random bytes for the send path, which needs a few dozen to 1,500 of them per datagram: a
// per-thread ChaCha20 generator keyed from the system's source, with fast key erasure (every
// refill replaces the key from the generator's own output and served bytes are wiped). It takes
// a new key from the system after 1 MiB and in a child after fork; a failure there is a failure
// of the random source. One system call per datagram would cost more than the rest of the work.
constexpr size_t kPoolSize = 1024;
constexpr uint64_t kReseedAfter = 1 << 20;

std::atomic<uint64_t> g_fork_generation{1};

struct Pool {
  uint8_t key[crypto_stream_chacha20_KEYBYTES] = {};
  uint8_t buf[kPoolSize] = {};
  size_t avail = 0;  // unserved bytes at the end of buf
  uint64_t generation = 0;
  uint64_t since_seed = 0;
};
thread_local Pool t_pool;

bool InitOnce() {
  static const bool ok = [] {
    if (sodium_init() < 0) return false;
    WatchForks([] { g_fork_generation.fetch_add(1); });
    return true;
  }();
  return ok;
}

bool Refill(Pool& p) {
  if (!InitOnce()) return false;
  const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (p.generation != generation || p.since_seed >= kReseedAfter) {
    if (!SystemRandom(p.key, sizeof(p.key))) return false;
    p.generation = generation;
    p.since_seed = 0;
  }
  static const uint8_t kNonce[crypto_stream_chacha20_NONCEBYTES] = {};  // each key is used once
  uint8_t block[sizeof(p.key) + kPoolSize];
  crypto_stream_chacha20(block, sizeof(block), kNonce, p.key);
  std::memcpy(p.key, block, sizeof(p.key));
  std::memcpy(p.buf, block + sizeof(p.key), kPoolSize);
  sodium_memzero(block, sizeof(block));
  p.avail = kPoolSize;
  p.since_seed += kPoolSize;
  return true;
}

bool PooledRandom(uint8_t* out, size_t n) {
  Pool& p = t_pool;
  if (p.generation != g_fork_generation.load(std::memory_order_relaxed)) p.avail = 0;
  while (n > 0) {
    if (p.avail == 0 && !Refill(p)) return false;
    const size_t take = std::min(n, p.avail);
    uint8_t* from = p.buf + kPoolSize - p.avail;
    std::memcpy(out, from, take);
    sodium_memzero(from, take);
    p.avail -= take;
    out += take;
    n -= take;
  }
  return true;
}

std::atomic<RandomFill> g_random{&PooledRandom};

}  // namespace

RandomFill SetRandomSource(RandomFill fill) { return g_random.exchange(fill ? fill : &PooledRandom); }

}  // namespace detail

bool CryptoRandom(uint8_t* p, size_t n) { return detail::PooledRandom(p, n); }

namespace {

bool Random(uint8_t* p, size_t n) { return n == 0 || detail::g_random.load(std::memory_order_relaxed)(p, n); }

// XORs n bytes at p with the keystream, byte i with k[(i + phase) mod 32], 32 bytes at a time.
// Each block is loaded whole before it is stored, so `dst` may lie below `src` in one buffer.
void XorKeystream(uint8_t* dst, const uint8_t* src, size_t n, const Keystream& k, size_t phase) {
  uint8_t ks[32];
  for (size_t i = 0; i < 32; ++i) ks[i] = k[(i + phase) % 32];
  uint64_t kw[4];
  std::memcpy(kw, ks, 32);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, src + i, 32);
    w[0] ^= kw[0];
    w[1] ^= kw[1];
    w[2] ^= kw[2];
    w[3] ^= kw[3];
    std::memcpy(dst + i, w, 32);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ ks[i % 32];
}

bool IsZeroKey(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

base::Error RandomError() { return base::Errorf("failed to read random bytes: %s", std::strerror(errno)); }

}  // namespace

Keystream SalamanderKey(std::span<const uint8_t> salt, const Key& key) {
  uint8_t s[kSaltSize] = {};
  std::memcpy(s, salt.data(), std::min(salt.size(), kSaltSize));
  const uint8_t* salts[1] = {s};
  Keystream out;
  Keystreams(key, salts, 1, &out);
  return out;
}

uint16_t SalamanderRandomBelow(uint32_t n) {
  uint8_t b[2];
  if (n == 0 || !Random(b, 2)) return 0;
  return static_cast<uint16_t>((b[0] | b[1] << 8) % n);
}

size_t DrawPadding(size_t n) {
  const size_t target = kMinTarget + SalamanderRandomBelow(kMaxTarget - kMinTarget + 1);
  return kHeaderSize + n < target ? target - (kHeaderSize + n) : SalamanderRandomBelow(kMaxExtraPadding + 1);
}

base::Result<void> Obfuscate(const Key& key, std::span<const uint8_t> datagram, std::vector<uint8_t>& out) {
  SizeRuns runs;
  return ObfuscateGroup(key, std::span<const std::span<const uint8_t>>(&datagram, 1), runs, &out);
}

base::Result<void> ObfuscateGroup(const Key& key, std::span<const std::span<const uint8_t>> group, SizeRuns& runs,
                                  std::vector<uint8_t>* out) {
  const size_t count = std::min(group.size(), kKeystreamLanes);
  size_t padding[kKeystreamLanes];
  for (size_t i = 0; i < count; ++i) padding[i] = runs.PaddingFor(group[i].size());
  uint8_t salts[kKeystreamLanes][kSaltSize];
  if (!Random(salts[0], count * kSaltSize)) return RandomError();
  const uint8_t* salt_ptrs[kKeystreamLanes] = {};
  for (size_t i = 0; i < count; ++i) salt_ptrs[i] = salts[i];
  Keystream k[kKeystreamLanes];
  Keystreams(key, salt_ptrs, count, k);
  for (size_t i = 0; i < count; ++i) {
    const size_t n = group[i].size();
    out[i].resize(kHeaderSize + n + padding[i]);
    uint8_t* p = out[i].data();
    std::memcpy(p, salts[i], kSaltSize);
    p[8] = static_cast<uint8_t>(padding[i]) ^ k[i][0];
    p[9] = static_cast<uint8_t>(padding[i] >> 8) ^ k[i][1];
    // The datagram is XORed on its way into the buffer (one pass). The padding is random bytes
    // that are not XORed: random bytes XORed with the keystream are random bytes all the same.
    XorKeystream(p + kHeaderSize, group[i].data(), n, k[i], kHeaderSize - kSaltSize);
    if (!Random(p + kHeaderSize + n, padding[i])) return RandomError();
  }
  return {};
}

namespace {

// Unwraps a datagram of more than kHeaderSize bytes with its keystream.
std::optional<size_t> Unwrap(const Keystream& k, std::span<uint8_t> datagram) {
  const size_t len = datagram.size();
  uint8_t* p = datagram.data();
  const size_t padding = static_cast<size_t>(p[8] ^ k[0]) | static_cast<size_t>(p[9] ^ k[1]) << 8;
  if (len - kHeaderSize < padding) return std::nullopt;
  const size_t n = len - kHeaderSize - padding;
  // Payload byte j sits at offset 10 + j and takes K[(j + 2) mod 32]; decode it straight to the start.
  XorKeystream(p, p + kHeaderSize, n, k, kHeaderSize - kSaltSize);
  return n;
}

}  // namespace

std::optional<size_t> Deobfuscate(const Key& key, std::span<uint8_t> datagram) {
  if (datagram.size() <= kHeaderSize) return std::nullopt;
  return Unwrap(SalamanderKey(datagram.first(kSaltSize), key), datagram);
}

void DeobfuscateBuffers(const Settings& settings, std::span<std::span<uint8_t>> datagrams) {
  const Settings::Snapshot s = settings.Config();
  if (!s.enabled) return;
  size_t i = 0;
  while (i < datagrams.size()) {
    // The next group of datagrams long enough to unwrap; shorter ones are dropped on the way.
    size_t group[kKeystreamLanes];
    const uint8_t* salts[kKeystreamLanes] = {};
    size_t n = 0;
    for (; i < datagrams.size() && n < kKeystreamLanes; ++i) {
      if (datagrams[i].size() <= kHeaderSize) {
        datagrams[i] = {};
        continue;
      }
      salts[n] = datagrams[i].data();
      group[n++] = i;
    }
    Keystream k[kKeystreamLanes];
    Keystreams(s.key, salts, n, k);
    for (size_t g = 0; g < n; ++g) {
      std::span<uint8_t>& d = datagrams[group[g]];
      const auto len = Unwrap(k[g], d);
      d = len ? d.first(*len) : std::span<uint8_t>();
    }
  }
}

Settings::Snapshot Settings::Config() const {
  std::shared_lock lock(mu_);
  return Snapshot{enabled_, key_};
}

bool Settings::Enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

void Settings::SetKey(const Key& key) {
  std::unique_lock lock(mu_);
  key_ = key;
  enabled_ = !IsZeroKey(key);
}

base::Result<void> Settings::SetFromUapi(std::string_view value, const std::function<void(std::string_view)>& verbose) {
  auto refuse = [] { return base::errors::New("failed to parse obfs_psk"); };
  if (value.size() != 2 * kKeySize) return refuse();
  Key key;
  for (size_t i = 0; i < kKeySize; ++i) {
    int hi = base::HexDigitValue(value[2 * i]), lo = base::HexDigitValue(value[2 * i + 1]);
    if (hi < 0 || lo < 0) return refuse();
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  SetKey(key);
  if (verbose) verbose("UAPI: Updating obfs psk");
  return {};
}

void Settings::AppendUapi(std::string& out) const {
  const Snapshot s = Config();
  if (!s.enabled) return;
  out += base::Format("obfs_psk=%x\n", std::string_view(reinterpret_cast<const char*>(s.key.data()), s.key.size()));
}

base::Result<void> ObfuscatePacket(const Settings& settings, std::span<const uint8_t> datagram,
                                   std::vector<uint8_t>& out) {
  const Settings::Snapshot s = settings.Config();
  if (!s.enabled) {
    out.assign(datagram.begin(), datagram.end());
    return {};
  }
  return Obfuscate(s.key, datagram, out);
}

std::optional<size_t> DeobfuscatePacket(const Settings& settings, std::span<uint8_t> datagram) {
  const Settings::Snapshot s = settings.Config();
  if (!s.enabled) return datagram.size();
  return Deobfuscate(s.key, datagram);
}

}  // namespace device::obfuscation
