// Threads for the page's calls: a call never waits for another one to finish. Threads are added
// while every existing one is busy (up to a cap, beyond which calls queue) and end after a while
// idle. The threads are detached and share only the pool's queue, so a call still running when
// the shell has ended touches nothing that is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace shell {

class WorkerPool {
 public:
  explicit WorkerPool(int max_threads = 64, std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  ~WorkerPool();  // drops queued tasks; running ones finish on their own
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    int threads = 0;
    int idle = 0;
    bool closed = false;
  };
  static void Work(std::shared_ptr<State> s, std::chrono::milliseconds idle_limit);

  const int max_threads_;
  const std::chrono::milliseconds idle_limit_;
  std::shared_ptr<State> s_;
};

}  // namespace shell
