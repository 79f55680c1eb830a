// Time for the device: a monotonic clock, the wall clock and a timer service. The system clock runs
// timers on one thread; tests substitute a clock that they advance by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace device {

using Mono = std::chrono::steady_clock::time_point;
using Wall = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Mono Now() const = 0;
  virtual Wall WallNow() const = 0;
  // Runs fn at `when` or soon after. Callbacks run one at a time, never under a lock of the caller.
  virtual uint64_t Schedule(Mono when, std::function<void()> fn) = 0;
  // Drops a scheduled call that has not started; false when it ran, runs or never existed.
  virtual bool Cancel(uint64_t id) = 0;
};

// The real clock with its own timer thread (started on first use, joined on destruction).
class SystemClock : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  Mono Now() const override { return std::chrono::steady_clock::now(); }
  Wall WallNow() const override { return std::chrono::system_clock::now(); }
  uint64_t Schedule(Mono when, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;

 private:
  void Run(std::stop_token st);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Mono, std::pair<uint64_t, std::function<void()>>> queue_;
  std::map<uint64_t, Mono> index_;
  uint64_t next_id_ = 1;
  std::jthread thread_;
};

// A one-shot timer that can be re-armed cheaply: pushing the deadline later only records it, and the
// scheduled call re-schedules itself when it fires early. The callback must keep whatever it uses
// alive on its own (it may run after the Timer is gone only if it holds those objects).
class Timer {
 public:
  Timer(Clock& clock, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Mod(Duration d);  // arm to fire d from now (replaces any earlier deadline)
  void Del();            // disarm
  bool Pending() const;

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& s, Mono when);
  static void Fire(const std::shared_ptr<State>& s, uint64_t gen);
  Clock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace device
