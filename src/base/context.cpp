/*
 * Implements cancellable contexts as a tree of shared ContextNodes. A node finishes once, with the
 * first error passed to Finish, which wakes waiters and runs the registered callbacks outside the
 * lock. A derived node registers a callback on its parent that finishes it with the parent's
 * error, and drops that registration once it finishes itself. Deadlines are fired by one
 * process-wide timer thread holding weak pointers, so a context that is already gone is skipped.
 */
#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"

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
  mutable Mutex mu;
  CondVar cv;
  Error err GUARDED_BY(mu);  // set once when done
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  bool never_done = false;                           // set before the node is shared
  Context::Registration parent_reg GUARDED_BY(mu);  // our callback on the parent

  // Later calls return early, so the first of cancel, deadline or parent wins. Callbacks run after
  // the lock is released, so they may call back into this node.
  void Finish(const Error& e) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      MutexLock lk(mu);
      if (err) return;
      err = e;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    MutexLock lk(mu);
    // Removes this node's callback from the parent's map once it is no longer needed.
    parent_reg.Reset();
  }
};

namespace {

// One thread fires every deadline. It starts with the first deadline and is stopped and joined
// when the process ends (static destruction); a deadline added after that never fires.
class DeadlineTimer {
 public:
  // Returns null once destruction has begun, so callers arriving late add no deadline.
  static DeadlineTimer* Get() {
    static DeadlineTimer timer;
    return closed_.load() ? nullptr : &timer;
  }
  ~DeadlineTimer() {
    closed_ = true;
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void Add(Clock::time_point when, std::weak_ptr<ContextNode> node) {
    MutexLock lk(mu_);
    queue_.emplace(when, std::move(node));
    // The thread is started lazily, with the first deadline.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    cv_.notify_all();
  }

 private:
  void Loop(std::stop_token stop) {
    MutexLock lk(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(mu_, stop, [&]() REQUIRES(mu_) { return !queue_.empty(); });
        continue;
      }
      auto it = queue_.begin();
      // The earliest deadline is not yet due, so the loop sleeps until it, waking early only for
      // an earlier deadline or a stop request.
      if (Clock::now() < it->first) {
        Clock::time_point first = it->first;
        cv_.wait_until(mu_, stop, first, [&]() REQUIRES(mu_) { return !queue_.empty() && queue_.begin()->first < first; });
        continue;
      }
      auto node = it->second.lock();
      queue_.erase(it);
      // The lock is released around Finish, because the callbacks it runs may reach Add and take
      // mu_ again.
      lk.Unlock();
      if (node) node->Finish(errors::DeadlineExceeded());
      lk.Lock();
    }
  }
  static inline std::atomic<bool> closed_{false};
  Mutex mu_;
  CondVar cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextNode>> queue_ GUARDED_BY(mu_);
  std::jthread thread_ GUARDED_BY(mu_);  // started by the first Add
};

}  // namespace

// One process-wide node that never finishes; never_done makes OnDone skip storing callbacks on it.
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
  // The child keeps the earlier of its own deadline and the inherited one; only an earlier
  // deadline of its own needs a timer. E.g. a parent due in 5 s with 10 s requested: the child
  // reports 5 s and starts no timer.
  bool own_deadline = deadline && (!inherited || *deadline < *inherited);
  {
    MutexLock lk(child->mu);
    child->deadline = own_deadline ? deadline : inherited;
  }

  std::weak_ptr<ContextNode> weak = child;
  std::weak_ptr<ContextNode> weak_parent = parent.node_;
  // The callback holds only weak pointers, so it never keeps either node alive.
  auto reg = parent.OnDone([weak, weak_parent] {
    auto c = weak.lock();
    auto p = weak_parent.lock();
    if (c && p) {
      Error e;
      {
        MutexLock lk(p->mu);
        e = p->err;
      }
      c->Finish(e);
    }
  });
  {
    MutexLock lk(child->mu);
    // If the parent had already finished, OnDone ran the callback at once and the child is done,
    // so no registration is kept.
    if (!child->err) child->parent_reg = std::move(reg);
  }
  if (own_deadline) {
    // A deadline already past finishes the child immediately instead of going through the timer.
    if (*deadline <= Clock::now())
      child->Finish(errors::DeadlineExceeded());
    else if (DeadlineTimer* timer = DeadlineTimer::Get())
      timer->Add(*deadline, weak);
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
  MutexLock lk(node_->mu);
  return static_cast<bool>(node_->err);
}

Error Context::Err() const {
  MutexLock lk(node_->mu);
  return node_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  MutexLock lk(node_->mu);
  return node_->deadline;
}

bool Context::WaitUntil(Clock::time_point until) const {
  ContextNode& n = *node_;
  MutexLock lk(n.mu);
  // Returns true when the context finished before `until`, and false on timeout.
  return n.cv.wait_until(n.mu, until, [&]() REQUIRES(n.mu) { return static_cast<bool>(n.err); });
}

void Context::Wait() const {
  ContextNode& n = *node_;
  MutexLock lk(n.mu);
  n.cv.wait(n.mu, [&]() REQUIRES(n.mu) { return static_cast<bool>(n.err); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  ContextNode& n = *node_;
  MutexLock lk(n.mu);
  if (n.err) {
    lk.Unlock();
    fn();
    return reg;
  }
  // A never-finishing node drops the callback and returns an empty registration.
  if (n.never_done) return reg;
  reg.id_ = n.next_id++;
  n.callbacks.emplace(reg.id_, std::move(fn));
  reg.node_ = node_;
  return reg;
}

// Resets first, unregistering any callback this registration held, before taking over the other's.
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

// Erasing an id whose callback has already run, or on a node that is gone, does nothing.
void Context::Registration::Reset() {
  if (auto n = node_.lock()) {
    MutexLock lk(n->mu);
    n->callbacks.erase(id_);
  }
  node_.reset();
  id_ = 0;
}

}  // namespace base
