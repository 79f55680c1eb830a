/*
 * Runs callbacks at monotonic deadlines on one thread and builds re-armable timers on them.
 * SystemClock indexes its deadline-ordered queue by id so that Cancel can find entries, and it
 * runs each due callback with its lock released. Timer state reaches queued calls only through a
 * weak pointer, and a generation counter lets only the latest queued call act.
 */
#include "device/clock.h"

#include <optional>

#include "device/scratch.h"

namespace device {

SystemClock::SystemClock()
    : thread_([this](std::stop_token st) {
        ThreadState thread_state("awg-timers");
        Run(st);
      }) {}

SystemClock::~SystemClock() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t SystemClock::Schedule(Mono when, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  uint64_t id = next_id_++;
  bool first = queue_.empty() || when < queue_.begin()->first;
  queue_.emplace(when, std::make_pair(id, std::move(fn)));
  index_.emplace(id, when);
  if (first) cv_.notify_all();
  return id;
}

bool SystemClock::Cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  auto [lo, hi] = queue_.equal_range(it->second);
  for (auto q = lo; q != hi; ++q) {
    if (q->second.first == id) {
      queue_.erase(q);
      break;
    }
  }
  index_.erase(it);
  return true;
}

void SystemClock::Run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lk, st, [&] { return !queue_.empty(); });
      continue;
    }
    auto when = queue_.begin()->first;
    if (Now() < when) {
      // Wakes early when a sooner entry arrives or the queue empties; on timeout the loop re-reads
      // the head, now due, and runs it.
      cv_.wait_until(lk, st, when, [&] { return queue_.empty() || queue_.begin()->first < when; });
      continue;
    }
    auto node = queue_.extract(queue_.begin());
    // Dropping the index entry before the call makes Cancel answer false once a callback has
    // started.
    index_.erase(node.mapped().first);
    lk.unlock();
    node.mapped().second();
    node.mapped().second = nullptr;  // destroy captures outside the lock
    lk.lock();
  }
}

struct Timer::State {
  std::mutex mu;
  std::function<void()> fn;
  std::optional<Mono> deadline;   // when the timer should fire; empty when disarmed
  std::optional<Mono> scheduled;  // when the clock will call us; empty when nothing is queued
  uint64_t id = 0;
  uint64_t gen = 0;  // identifies the latest scheduled call; older calls are ignored
  bool dead = false;
  Clock* clock = nullptr;
};

Timer::Timer(Clock& clock, std::function<void()> fn) : clock_(clock), state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
  state_->clock = &clock;
}

Timer::~Timer() {
  uint64_t id = 0;
  {
    std::lock_guard lk(state_->mu);
    state_->dead = true;
    state_->deadline.reset();
    if (state_->scheduled) id = state_->id;
    state_->scheduled.reset();
  }
  // If the call is already running, it holds the State alive but sees dead and returns.
  if (id) clock_.Cancel(id);
}

void Timer::Arm(const std::shared_ptr<State>& s, Mono when) {
  // Caller holds s->mu.
  std::weak_ptr<State> weak = s;
  s->scheduled = when;
  uint64_t gen = ++s->gen;
  // The call captures a weak pointer, so it can outlive the Timer without keeping its State alive.
  s->id = s->clock->Schedule(when, [weak, gen] {
    if (auto st = weak.lock()) Fire(st, gen);
  });
}

void Timer::Fire(const std::shared_ptr<State>& s, uint64_t gen) {
  std::function<void()> fn;
  {
    std::lock_guard lk(s->mu);
    // A call superseded by a later Arm does nothing.
    if (gen != s->gen) return;
    s->scheduled.reset();
    if (s->dead || !s->deadline) return;
    Mono now = s->clock->Now();
    if (*s->deadline > now) {
      Arm(s, *s->deadline);
      return;
    }
    s->deadline.reset();
    // The callback is copied and called outside the lock, so it may call Mod or Del on this timer.
    fn = s->fn;
  }
  fn();
}

void Timer::Mod(Duration d) {
  std::lock_guard lk(state_->mu);
  if (state_->dead) return;
  Mono when = clock_.Now() + d;
  state_->deadline = when;
  // Example: Mod(10ms) at t=0 queues a call for t=10; Mod(20ms) at t=5 sets the deadline to 25 and
  // returns here; at t=10 Fire finds 25 still ahead and re-arms for it.
  if (state_->scheduled && *state_->scheduled <= when) return;  // fires early and re-arms itself
  if (state_->scheduled) clock_.Cancel(state_->id);
  Arm(state_, when);
}

void Timer::Del() {
  std::lock_guard lk(state_->mu);
  state_->deadline.reset();
}

bool Timer::Pending() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline.has_value();
}

}  // namespace device
