// One running copy per id: a lock file and a unix socket in the user's runtime folder.
//
//   DIR/ID.lock   held with flock() by the running copy for its whole life
//   DIR/ID.sock   the running copy listens here; a later copy writes "focus\n" and reads "ok\n"
//
// On Windows the same with named objects of the user's session, named after ID and DIR: a mutex
// held by the running copy, and a request and an answer event it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/result.h"

namespace platform {

class SingleInstanceLock {
 public:
  // Takes the lock for `id` in `dir` (created 0700 when missing). Answers the held lock, or null
  // when another copy holds it.
  static base::Result<std::unique_ptr<SingleInstanceLock>> Take(const std::string& dir, const std::string& id);

  // Asks the copy that holds the lock to come to the front; waits for its answer at most `limit`.
  static base::Error NotifyRunningCopy(const std::string& dir, const std::string& id,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5));

  ~SingleInstanceLock();  // stops listening, removes the socket, releases the lock
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Starts answering later copies on a thread of its own; `on_second_instance` runs on that
  // thread, once per request, before the answer is sent. Only copies of the same user are heard.
  base::Error Serve(std::function<void()> on_second_instance);

 private:
  SingleInstanceLock(int lock_fd, std::string socket_path) : lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}
  void Loop(std::function<void()> on_second_instance);

  int lock_fd_ = -1;
  std::string socket_path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace platform
