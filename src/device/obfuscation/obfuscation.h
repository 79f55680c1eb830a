// Whole-datagram obfuscation between the device and its UDP sockets. With a 32-byte pre-shared
// key, every datagram sent becomes
//
//   salt (8 bytes, in clear) | P (16-bit LE) | datagram | P bytes of random padding
//
// with everything after the salt XORed with K = BLAKE2s-256(key || salt), byte i of that region
// with K[i mod 32]. Small datagrams are padded to a random size of 800 to 1500 bytes, larger ones
// get 0 to 50 bytes. Received datagrams are unwrapped in place, and those that do not unwrap are
// dropped. An all-zero key switches the layer off: datagrams pass unchanged.
//
// In a batch, a run of consecutive datagrams of one size shares one drawn size (runs of at most
// kMaxRun, drawn anew after that and whenever the size changes), so that the socket layer can send
// the run as one segmented send. Each datagram's size is still drawn by the rule above; only
// datagrams within a run are no longer independent of each other. Salt and padding bytes are
// every datagram's own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "device/obfuscation/keystream.h"

namespace device::obfuscation {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kSaltSize = 8;
inline constexpr size_t kHeaderSize = 10;  // salt and padding length
inline constexpr size_t kMinTarget = 800;
inline constexpr size_t kMaxTarget = 1500;
inline constexpr size_t kMaxExtraPadding = 50;
// The most a datagram at or above its drawn target grows by.
inline constexpr size_t kMaxGrowth = kHeaderSize + kMaxExtraPadding;
// The most datagrams of a batch that share one drawn size.
inline constexpr size_t kMaxRun = 16;

using Key = std::array<uint8_t, kKeySize>;
using Keystream = std::array<uint8_t, 32>;

// The keystream for one datagram: BLAKE2s-256 of the key followed by the first 8 bytes of the
// salt (missing salt bytes count as zero).
Keystream SalamanderKey(std::span<const uint8_t> salt, const Key& key);
// A uniform 16-bit draw from the system's random source reduced modulo n; 0 when the source fails.
uint16_t SalamanderRandomBelow(uint32_t n);

// Draws the padding for a datagram of `n` bytes: up to a target of 800 to 1500 bytes when the
// datagram is below it, else 0 to 50 bytes.
size_t DrawPadding(size_t n);

// The padding draws of a batch: the same padding for up to kMaxRun consecutive datagrams of one
// size, a new draw for the first of each run.
class SizeRuns {
 public:
  size_t PaddingFor(size_t n) {
    if (left_ == 0 || n != n_) {
      n_ = n;
      padding_ = DrawPadding(n);
      left_ = kMaxRun;
    }
    --left_;
    return padding_;
  }

 private:
  size_t n_ = 0;
  size_t padding_ = 0;
  size_t left_ = 0;
};

// The largest datagram that obfuscating `n` bytes can give.
constexpr size_t MaxObfuscatedSize(size_t n) {
  return n + kMaxGrowth > kMaxTarget ? n + kMaxGrowth : kMaxTarget;
}

// Obfuscates with an explicit key into `out` (resized to the datagram's new size; its capacity is
// reused). The input is not modified. Fails only when the random source fails.
base::Result<void> Obfuscate(const Key& key, std::span<const uint8_t> datagram, std::vector<uint8_t>& out);
// Obfuscates a group of at most kKeystreamLanes datagrams into out[0..group.size()), with padding
// lengths from `runs` (in order) and the group's salts drawn in one go and their keystreams
// computed side by side. Fails only when the random source fails.
base::Result<void> ObfuscateGroup(const Key& key, std::span<const std::span<const uint8_t>> group, SizeRuns& runs,
                                  std::vector<uint8_t>* out);
// Unwraps in place: moves the payload to the start of `datagram` and answers its length, or
// nullopt when the datagram does not unwrap (10 bytes or less, or padding longer than the rest).
std::optional<size_t> Deobfuscate(const Key& key, std::span<uint8_t> datagram);

// One device's settings, under their own reader/writer lock. A new device has no key (disabled).
class Settings {
 public:
  struct Snapshot {
    bool enabled = false;
    Key key{};
  };
  // salamanderConfig: a copy taken under the read lock.
  Snapshot Config() const;
  bool Enabled() const;
  // Stores the key; an all-zero key disables the layer.
  void SetKey(const Key& key);

  // UAPI "obfs_psk=<64 hexadecimal digits>". Anything that does not decode to exactly 32 bytes
  // fails with "failed to parse obfs_psk" and changes nothing (the device answers it as EINVAL). On success logs
  // "UAPI: Updating obfs psk" through `verbose` when given.
  base::Result<void> SetFromUapi(std::string_view value, const std::function<void(std::string_view)>& verbose = {});
  // UAPI "get": appends "obfs_psk=<64 lower-case hexadecimal digits>\n" when enabled.
  void AppendUapi(std::string& out) const;

 private:
  mutable std::shared_mutex mu_;
  Key key_{};
  bool enabled_ = false;
};

// salamanderObfuscatePacket: with the settings as they are now; when disabled, `out` is a copy.
base::Result<void> ObfuscatePacket(const Settings& settings, std::span<const uint8_t> datagram,
                                   std::vector<uint8_t>& out);

// salamanderDeobfuscatePacket: in place; the payload's length (payload moved to the start), or
// nullopt to drop the datagram. When disabled, the datagram is accepted unchanged. No allocation.
std::optional<size_t> DeobfuscatePacket(const Settings& settings, std::span<uint8_t> datagram);

// salamanderObfuscateBuffers: for a batch (any range of contiguous byte ranges). Answers false
// when the layer is disabled: send the batch as it is (`out` untouched). Otherwise out[i] holds the
// datagram of input i, all obfuscated with the settings read once for the batch and with sizes
// drawn per run (SizeRuns); the first error aborts the whole batch. `out` never shrinks: its
// buffers, and their capacity, are reused from call to call whatever the batch sizes.
template <class Batch>
base::Result<bool> ObfuscateBuffers(const Settings& settings, const Batch& batch, std::vector<std::vector<uint8_t>>& out) {
  const Settings::Snapshot s = settings.Config();
  if (!s.enabled) return false;
  if (out.size() < std::size(batch)) out.resize(std::size(batch));
  SizeRuns runs;
  std::span<const uint8_t> group[kKeystreamLanes];
  size_t n = 0, done = 0;
  for (const auto& datagram : batch) {
    group[n++] = std::span<const uint8_t>(std::data(datagram), std::size(datagram));
    if (n < kKeystreamLanes && done + n < std::size(batch)) continue;
    auto r = ObfuscateGroup(s.key, std::span<const std::span<const uint8_t>>(group, n), runs, &out[done]);
    if (!r) return r.error();
    done += n;
    n = 0;
  }
  return true;
}

// salamanderDeobfuscatePacket for a batch, with the settings read once: each datagram is unwrapped
// in place and its span replaced by the payload's (moved to the start), or by an empty span when
// it does not unwrap (drop it). When disabled the spans stay as they are. No allocation.
void DeobfuscateBuffers(const Settings& settings, std::span<std::span<uint8_t>> datagrams);

// Fast cryptographic random bytes for send paths (the layer's default source): a per-thread
// generator keyed from getrandom(2); false when that fails.
bool CryptoRandom(uint8_t* p, size_t n);

namespace detail {
// The random source: fills the buffer, false on failure. Replaceable for tests of the failure path.
using RandomFill = bool (*)(uint8_t* p, size_t n);
// The system's source (getrandom(2), BCryptGenRandom).
bool SystemRandom(uint8_t* p, size_t n);
// Runs `in_child` in the child after every fork of the process (where the system forks).
void WatchForks(void (*in_child)());
// Installs `fill` (nullptr: the default) and answers the previous one.
RandomFill SetRandomSource(RandomFill fill);
}  // namespace detail

}  // namespace device::obfuscation
