// Waiting for another process to end.
#pragma once

#include <chrono>

#include "base/result.h"

namespace platform {

// A process opened for waiting. Move-only; closes its handle when destroyed.
class ProcessWaiter {
 public:
  // Fails when there is no such process or it cannot be opened.
  static base::Result<ProcessWaiter> Open(long pid);

  ProcessWaiter(ProcessWaiter&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ProcessWaiter& operator=(ProcessWaiter&& other) noexcept;
  ProcessWaiter(const ProcessWaiter&) = delete;
  ProcessWaiter& operator=(const ProcessWaiter&) = delete;
  ~ProcessWaiter();

  // True once the process has ended, false when `limit` passed first.
  base::Result<bool> WaitFor(std::chrono::milliseconds limit);

 private:
  explicit ProcessWaiter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
