/*
 * Fans log events out to any number of subscribers. Each subscription has its own bounded queue,
 * which it shares with the hub's set. Publish appends to every queue, and Next blocks until its
 * queue has an event or is closed.
 */
#include "vless/core/log_hub.h"

namespace vless::core {

class LogHub::Subscription : public LogSubscription {
 public:
  Subscription(LogHub* hub, std::shared_ptr<Queue> q) : hub_(hub), q_(std::move(q)) {}
  ~Subscription() override { Unsubscribe(); }

  std::optional<LogEvent> Next() override {
    std::unique_lock lock(q_->mu);
    q_->cv.wait(lock, [&] { return q_->closed || !q_->events.empty(); });
    // After a close, events already queued are still handed out, and only then does Next return
    // nullopt.
    if (q_->events.empty()) return std::nullopt;  // closed, and everything before that handed out
    LogEvent e = std::move(q_->events.front());
    q_->events.pop_front();
    return e;
  }

  void Unsubscribe() override {
    {
      std::lock_guard lock(hub_->mu_);
      // The queue leaves the hub before it is marked closed, so no Publish adds to it afterwards.
      hub_->queues_.erase(q_);
    }
    std::lock_guard lock(q_->mu);
    q_->closed = true;
    q_->cv.notify_all();
  }

 private:
  LogHub* hub_;
  std::shared_ptr<Queue> q_;
};

void LogHub::Publish(int level, std::string text) {
  std::lock_guard lock(mu_);
  for (const auto& q : queues_) {
    std::lock_guard ql(q->mu);
    // A full queue drops its oldest event, so a slow reader never stalls Publish.
    if (q->events.size() >= kQueueLimit) q->events.pop_front();
    q->events.push_back(LogEvent{level, text});
    q->cv.notify_one();
  }
}

std::unique_ptr<LogSubscription> LogHub::Subscribe() {
  auto q = std::make_shared<Queue>();
  std::lock_guard lock(mu_);
  queues_.insert(q);
  return std::make_unique<Subscription>(this, std::move(q));
}

}  // namespace vless::core
