// The tunnel's ring log: a memory-mapped file of 2048 line slots that every log line of the
// process goes to as well once a tunnel has started (beside the program's own log, with the same
// noisy lines left out).
//
// Layout (1,064,968 bytes, host byte order): magic 0x0BADBABE (32 bits), next-line counter
// (32 bits), then 2048 slots of 520 bytes: a 64-bit timestamp (nanoseconds since the Unix epoch,
// written last, 0 while the slot is being written) and 512 bytes of zero-terminated text
// "[TAG] line". Lines go round-robin by an atomic increment of the counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "platform/files.h"

namespace tunnelservice {

inline constexpr uint32_t kRingMagic = 0x0BADBABE;
inline constexpr size_t kRingLines = 2048;
inline constexpr size_t kRingLineText = 512;
inline constexpr size_t kRingSlot = 8 + kRingLineText;
inline constexpr size_t kRingFileSize = 8 + kRingLines * kRingSlot;
inline constexpr char kRingFileName[] = "log.bin";

class RingLogger : public base::log::Sink {
 public:
  // Maps `path` (created 0600 when missing, never through a symbolic link); a file whose first
  // word is not the magic is cleared first.
  static base::Result<std::shared_ptr<RingLogger>> Open(const std::string& path, std::string tag);
  ~RingLogger() override;

  // Writes one line: the entry without a date and time header (each slot carries its own
  // timestamp), trimmed of white space, cut to fit; physical lines the log's outputs leave out
  // (base::log::IsNoisyLine) are left out here too, and nothing is written when none is left.
  void Write(std::string_view entry) override;

  struct Line {
    uint64_t timestamp_ns = 0;
    std::string text;
  };
  // The written lines, oldest first.
  std::vector<Line> Lines() const;

 private:
  RingLogger(std::unique_ptr<platform::SharedMapping> mapping, std::string tag)
      : mapping_(std::move(mapping)), map_(mapping_->data()), tag_(std::move(tag)) {}
  std::unique_ptr<platform::SharedMapping> mapping_;
  uint8_t* map_;
  std::string tag_;
};

// The folder of the tunnel's machine state (ring log): $BRENVO_TUNNEL_DATA_DIR when set, else
// /var/lib/amneziawg. Created 0700 when missing; refused when it is a symbolic link, not a folder,
// owned by another user, or resolves to another path.
base::Result<std::string> DataDirectory();

// First call in the process: sends the process-wide log to the ring file in DataDirectory() with
// the tag as well as to where it goes now. Later calls do nothing and succeed.
base::Error InitRingLog(std::string_view tag);

// The process's log stays where it goes now: InitRingLog does nothing from here on (the tunnel
// helper forwards its lines to the program, whose log takes them).
void KeepLogOutput();

}  // namespace tunnelservice
