// The receive-side replay filter: a sliding window of 2048 bits over message counters.
#pragma once

#include <array>
#include <cstdint>

namespace device {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 2048 / kBlockBits;
  // How far behind the newest counter a counter may be and still be accepted.
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  // True when `counter` is below `limit`, inside the window and not seen before; marks it seen.
  bool ValidateCounter(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace device
