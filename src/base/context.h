// Cancellation contexts: a tree of contexts, each done when cancelled, when its deadline passes or
// when its parent is done (never the other way round), with the reason as its error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

namespace errors {
// Sentinels: "context canceled" and "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();
}  // namespace errors

class Context {
 public:
  // A context that is never done.
  static Context Background();

  // A child that is done when `cancel` is called or the parent is done.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that is also done at `deadline` (the earlier of it and the parent's).
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock::duration timeout);

  Context() : Context(Background()) {}

  bool Done() const;
  // Canceled() or DeadlineExceeded() once done; empty before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done or until `until`; answers Done().
  bool WaitUntil(Clock::time_point until) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  void Wait() const;

  // Runs `fn` once when the context is done (at once, on this thread, if it already is).
  // The callback must not block. Destroying the handle unregisters it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<struct ContextNode> node_;
    uint64_t id_ = 0;
  };
  Registration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<ContextNode> n) : node_(std::move(n)) {}
  static std::pair<Context, std::function<void()>> Derive(const Context& parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<ContextNode> node_;
};

}  // namespace base
