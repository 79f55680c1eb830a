/*
 * Shares one run's flags and exit error between threads under a single mutex. Every change
 * notifies all waiters on one condition variable, and each wait method checks its own predicate,
 * so one notification serves them all.
 */
#include "tunnelservice/run_state.h"

namespace tunnelservice {

bool RunState::Begin() {
  std::lock_guard lk(mu_);
  if (running_) return false;
  running_ = true;
  return true;
}

bool RunState::End(std::optional<base::Error> err) {
  std::lock_guard lk(mu_);
  if (!running_) return false;
  // An exit error still queued and not taken stays; a later one is dropped.
  if (err && !exit_error_) exit_error_ = std::move(err);
  running_ = false;
  cv_.notify_all();
  return true;
}

void RunState::AdapterCreated() {
  std::lock_guard lk(mu_);
  adapter_ = true;
  cv_.notify_all();
}

bool RunState::IsRunning() {
  std::lock_guard lk(mu_);
  return running_;
}

base::Error RunState::AwaitStop(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // wait_for returns false only when the limit passes with the predicate still false.
  if (!cv_.wait_for(lk, limit, [&] { return !running_ || exit_error_.has_value(); }))
    return base::errors::New("tunnel stop timed out");
  return TakeExitErrorLocked();
}

base::Error RunState::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !running_; });
  return TakeExitErrorLocked();
}

bool RunState::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return !running_; });
}

bool RunState::WaitAdapter(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return adapter_ || !running_; });
  // Returns adapter_ rather than the wait's result, so a run that ended without creating the TUN
  // interface gives false.
  return adapter_;
}

base::Error RunState::TakeExitError() {
  std::lock_guard lk(mu_);
  return TakeExitErrorLocked();
}

base::Error RunState::TakeExitErrorLocked() {
  if (!exit_error_) return {};
  base::Error err = std::move(*exit_error_);
  exit_error_.reset();
  return err;
}

}  // namespace tunnelservice
