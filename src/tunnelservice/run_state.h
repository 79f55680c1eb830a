// The state of one tunnel run that a runner and whatever ends the run (the body's thread, a helper
// connection's reader) share: running, the TUN interface created, and the exit error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace tunnelservice {

class RunState {
 public:
  // Marks a run begun; false while one runs.
  bool Begin();
  // Ends the run (once): err becomes the exit error unless one is queued; true when it was running.
  bool End(std::optional<base::Error> err);
  // The body has created the TUN interface.
  void AdapterCreated();

  bool IsRunning();
  // Waits at most `limit` for the run's end or its exit error: that error, "tunnel stop timed out",
  // or success.
  base::Error AwaitStop(std::chrono::milliseconds limit);
  // Blocks until the run has ended, then takes the exit error (success when none).
  base::Error Wait();
  // Waits at most `timeout` for the run's end; true when it has ended.
  bool WaitDone(std::chrono::milliseconds timeout);
  // Waits at most `timeout` until the TUN interface exists or the run has ended; true when it exists.
  bool WaitAdapter(std::chrono::milliseconds timeout);
  // Takes the exit error without waiting (a queue of one).
  base::Error TakeExitError();

 private:
  base::Error TakeExitErrorLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;                    // guarded by mu_
  bool adapter_ = false;                    // guarded by mu_
  std::optional<base::Error> exit_error_;  // guarded by mu_
};

}  // namespace tunnelservice
