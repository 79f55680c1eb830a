#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

namespace errors {
const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}
const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}
}  // namespace errors

struct ContextNode : std::enable_shared_from_this<ContextNode> {
  mutable std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once when done
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  bool never_done = false;
  Context::Registration parent_reg;  // our callback on the parent

  void Finish(const Error& e) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    std::lock_guard lk(mu);
    parent_reg.Reset();
  }
};

namespace {

// One thread fires every deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<ContextNode> node) {
    std::lock_guard lk(mu_);
    queue_.emplace(when, std::move(node));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto node = it->second.lock();
      queue_.erase(it);
      lk.unlock();
      if (node) node->Finish(errors::DeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextNode>> queue_;
  bool started_ = false;
};

}  // namespace

Context Context::Background() {
  static auto node = [] {
    auto n = std::make_shared<ContextNode>();
    n->never_done = true;
    return n;
  }();
  return Context(node);
}

std::pair<Context, std::function<void()>> Context::Derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<ContextNode>();
  auto inherited = parent.Deadline();
  child->deadline = inherited;
  bool own_deadline = deadline && (!inherited || *deadline < *inherited);
  if (own_deadline) child->deadline = deadline;

  std::weak_ptr<ContextNode> weak = child;
  std::weak_ptr<ContextNode> weak_parent = parent.node_;
  auto reg = parent.OnDone([weak, weak_parent] {
    auto c = weak.lock();
    auto p = weak_parent.lock();
    if (c && p) {
      Error e;
      {
        std::lock_guard lk(p->mu);
        e = p->err;
      }
      c->Finish(e);
    }
  });
  {
    std::lock_guard lk(child->mu);
    if (!child->err) child->parent_reg = std::move(reg);
  }
  if (own_deadline) {
    if (*deadline <= Clock::now())
      child->Finish(errors::DeadlineExceeded());
    else
      DeadlineTimer::Get().Add(*deadline, weak);
  }
  std::function<void()> cancel = [weak] {
    if (auto c = weak.lock()) c->Finish(errors::Canceled());
  };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard lk(node_->mu);
  return static_cast<bool>(node_->err);
}

Error Context::Err() const {
  std::lock_guard lk(node_->mu);
  return node_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(node_->mu);
  return node_->deadline;
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lk(node_->mu);
  return node_->cv.wait_until(lk, until, [&] { return static_cast<bool>(node_->err); });
}

void Context::Wait() const {
  std::unique_lock lk(node_->mu);
  node_->cv.wait(lk, [&] { return static_cast<bool>(node_->err); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  std::unique_lock lk(node_->mu);
  if (node_->err) {
    lk.unlock();
    fn();
    return reg;
  }
  if (node_->never_done) return reg;
  reg.id_ = node_->next_id++;
  node_->callbacks.emplace(reg.id_, std::move(fn));
  reg.node_ = node_;
  return reg;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    node_ = std::move(other.node_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (auto n = node_.lock()) {
    std::lock_guard lk(n->mu);
    n->callbacks.erase(id_);
  }
  node_.reset();
  id_ = 0;
}

}  // namespace base
