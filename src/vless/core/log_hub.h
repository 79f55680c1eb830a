// Fan-out of log events to subscribers, each with a bounded queue of its own (a subscriber that
// falls behind loses its oldest events, never blocks the publisher).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "vless/proxy_core.h"

namespace vless::core {

class LogHub {
 public:
  static constexpr size_t kQueueLimit = 1024;

  void Publish(int level, std::string text);
  std::unique_ptr<LogSubscription> Subscribe();

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<LogEvent> events;
    bool closed = false;
  };
  class Subscription;
  std::mutex mu_;
  std::set<std::shared_ptr<Queue>> queues_;
};

}  // namespace vless::core
