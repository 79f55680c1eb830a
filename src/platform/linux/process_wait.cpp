/*
 * Waits for a process that need not be a child to end, through a pidfd. Open turns a pid into a
 * descriptor that the waiter owns; it is closed on destruction or when another waiter is
 * move-assigned over it. WaitFor polls that descriptor until it turns readable or a deadline
 * passes.
 */
#include "platform/process_wait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace platform {

base::Result<ProcessWaiter> ProcessWaiter::Open(long pid) {
  // The cast to pid_t below would cut down a value above INT_MAX, so such values are refused
  // first.
  if (pid <= 0 || pid > INT_MAX) return base::Errorf("invalid process id %d", pid);
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return base::Errorf("open process %d: %s", pid, std::strerror(errno));
  return ProcessWaiter(fd);
}

ProcessWaiter& ProcessWaiter::operator=(ProcessWaiter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ProcessWaiter::~ProcessWaiter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<bool> ProcessWaiter::WaitFor(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // ceil rounds the time left up, so 0.4 ms left polls for 1 ms rather than 0 and the loop does
    // not spin. A passed deadline clamps to 0 for one last poll that does not block.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    if (n > 0) return true;  // the pidfd becomes readable when the process has ended
    if (n == 0) {
      // A timeout counts only once the steady clock has really reached the deadline; an early
      // return polls again.
      if (Clock::now() >= deadline) return false;
      continue;
    }
    // EINTR loops back and polls again with the time left recomputed.
    if (errno != EINTR) return base::Errorf("wait for process: %s", std::strerror(errno));
  }
}

}  // namespace platform
