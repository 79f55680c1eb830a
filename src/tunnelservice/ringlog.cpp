/*
 * Maps the ring file shared, so any process mapping the same file sees the lines written here.
 * Write filters and trims an entry, claims a slot through an atomic counter in the file, fills the
 * text and publishes it by storing the timestamp last; Lines reads slots back in counter order and
 * skips any without a timestamp. InitRingLog adds the ring as a second output of the process-wide
 * log once per process, and KeepLogOutput stops that from happening.
 */
#include "tunnelservice/ringlog.h"


#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/log_sinks.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace tunnelservice {

namespace {

constexpr char kDefaultDataDir[] = "/var/lib/amneziawg";
constexpr char kDataDirEnv[] = "BRENVO_TUNNEL_DATA_DIR";

// Offset 0 holds the magic and offset 4 the next-line counter; slots start at byte 8, so slot 2's
// timestamp lies at 8 + 2 * 520 = 1048 and its text 8 bytes later.
std::atomic_ref<uint32_t> Word(uint8_t* map, size_t off) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(map + off)); }
std::atomic_ref<uint64_t> Stamp(uint8_t* map, size_t slot) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(map + 8 + slot * kRingSlot));
}
char* Text(uint8_t* map, size_t slot) { return reinterpret_cast<char*>(map + 8 + slot * kRingSlot + 8); }

}  // namespace

base::Result<std::shared_ptr<RingLogger>> RingLogger::Open(const std::string& path, std::string tag) {
  auto mapping = platform::SharedMapping::Open(path, kRingFileSize, 0600);
  if (!mapping) return mapping.error();
  uint8_t* m = (*mapping)->data();
  // A new zero-filled file or one with other content is wiped whole, so the counter and every
  // timestamp start at 0.
  if (Word(m, 0).load() != kRingMagic) {
    std::memset(m, 0, kRingFileSize);
    Word(m, 0).store(kRingMagic);
  }
  return std::shared_ptr<RingLogger>(new RingLogger(std::move(*mapping), std::move(tag)));
}

RingLogger::~RingLogger() = default;

void RingLogger::Write(std::string_view entry) {
  entry = base::log::WithoutDateTime(entry);
  std::string kept;
  for (size_t pos = 0; pos < entry.size();) {
    size_t nl = entry.find('\n', pos);
    size_t end = nl == std::string_view::npos ? entry.size() : nl + 1;
    std::string_view line = entry.substr(pos, end - pos);
    if (!base::log::IsNoisyLine(line)) kept.append(line);
    pos = end;
  }
  std::string_view body = base::TrimSpace(kept);
  if (body.empty()) return;
  std::string line = "[" + tag_ + "] " + std::string(body);
  // Cut to 511 bytes so the zero fill below always leaves at least one terminating zero in the
  // 512-byte text.
  if (line.size() > kRingLineText - 1) line.resize(kRingLineText - 1);
  // Each concurrent writer gets its own counter value: 2050 gives slot 2. The 32-bit counter wraps
  // at 2^32, a multiple of 2048, so slots keep their round-robin order across the wrap.
  size_t slot = Word(map_, 4).fetch_add(1) % kRingLines;
  // A zero timestamp marks the slot as being written so Lines skips it; the release store of the
  // real timestamp afterwards makes the text visible before a reader's acquire load sees it.
  Stamp(map_, slot).store(0, std::memory_order_relaxed);
  char* text = Text(map_, slot);
  std::memcpy(text, line.data(), line.size());
  std::memset(text + line.size(), 0, kRingLineText - line.size());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Stamp(map_, slot).store(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                          std::memory_order_release);
}

std::vector<RingLogger::Line> RingLogger::Lines() const {
  std::vector<Line> out;
  uint32_t next = Word(map_, 4).load();
  // Once the counter has passed 2048 the oldest slot is the next one to be overwritten: with next
  // at 2050, reading starts at slot 2 and covers all 2048 slots; with next at 5, slots 0 to 4.
  size_t start = next >= kRingLines ? next % kRingLines : 0;
  size_t count = next >= kRingLines ? kRingLines : next;
  for (size_t i = 0; i < count; ++i) {
    size_t slot = (start + i) % kRingLines;
    uint64_t ts = Stamp(map_, slot).load(std::memory_order_acquire);
    if (ts == 0) continue;
    const char* text = Text(map_, slot);
    // strnlen keeps the read within the 512-byte text even when no terminator is present.
    out.push_back({ts, std::string(text, strnlen(text, kRingLineText))});
  }
  return out;
}

base::Result<std::string> DataDirectory() {
  std::string dir = platform::EnvValueOr(kDataDirEnv, kDefaultDataDir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (auto err = platform::MakePrivateDir(dir)) return base::Errorf("data directory: %w", err);
  return dir;
}

namespace {
std::mutex ring_mu;
bool ring_done = false;  // guarded by ring_mu
}  // namespace

void KeepLogOutput() {
  std::lock_guard lk(ring_mu);
  ring_done = true;
}

base::Error InitRingLog(std::string_view tag) {
  std::lock_guard lk(ring_mu);
  bool& done = ring_done;
  // Set by KeepLogOutput or by an earlier successful call; a failed call leaves it false, so a
  // later call tries again.
  if (done) return {};
  auto dir = DataDirectory();
  if (!dir) return dir.error();
  auto ring = RingLogger::Open(*dir + "/" + kRingFileName, std::string(tag));
  if (!ring) return ring.error();
  // Keeps the current output and adds the ring beside it, so lines still reach where they went
  // before.
  base::log::SetOutput(std::make_shared<base::log::TeeSink>(base::log::GetOutput(), *ring));
  done = true;
  return {};
}

}  // namespace tunnelservice
