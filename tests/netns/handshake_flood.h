// A handshake flood for namespace tests and the flood benchmark: initiations with a valid mac1 for
// the responder (so that it must answer them) but random contents, sent from many local source
// addresses at a fixed rate, counting the cookie replies that come back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "device/crypto.h"

namespace netns {

struct FloodResult {
  uint64_t sent = 0;
  uint64_t cookie_replies = 0;   // 64-byte type-3 messages
  uint64_t other_replies = 0;    // anything else that came back
  double seconds = 0;
  std::string error;             // empty when the flood ran
};

// Sends `rate` initiations per second for `duration` (at most rate x duration in all) to `to_addr`:
// `to_port`, cycling through `sources` (local IPv4 addresses, one socket each), and counts replies
// until 300 ms after the last. Runs on the calling thread, in its network namespace.
FloodResult FloodHandshakes(const std::vector<std::string>& sources, const std::string& to_addr, uint16_t to_port,
                            const device::Key& responder_public, int rate, std::chrono::milliseconds duration);

}  // namespace netns
