// Buffers and queues of the data path: a buffer pool, a closeable multi-consumer work queue, and the
// per-peer ordered queue that hands batches on in the order they were queued, whichever worker
// finished them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "device/io.h"

namespace device {

// Fixed-size packet buffers (kBufferSize), recycled. Allocation is lazy; memory of unused tails of
// buffers is never touched.
class BufferPool {
 public:
  explicit BufferPool(size_t keep_free = 4096) : keep_free_(keep_free) {}
  ~BufferPool() {
    for (auto* b : free_) std::free(b);
  }
  uint8_t* Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        uint8_t* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    auto* b = static_cast<uint8_t*>(std::aligned_alloc(64, kBufferSize + 64 - kBufferSize % 64));
    if (!b) std::abort();
    return b;
  }
  void Put(uint8_t* b) {
    if (!b) return;
    std::lock_guard lk(mu_);
    if (free_.size() < keep_free_) {
      free_.push_back(b);
      return;
    }
    std::free(b);
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t*> free_;
  size_t keep_free_;
};

// A FIFO for worker threads. Pop blocks until an item arrives or the queue closes.
template <class T>
class WorkQueue {
 public:
  void Push(T item) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  // Pushes unless the queue holds `limit` items already; false when full or closed.
  bool TryPush(T item, size_t limit) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= limit) return false;
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    if (waiting_ && q_.size() < wait_limit_) space_cv_.notify_all();
    return item;
  }
  // Blocks while the queue holds `limit` items or more (back-pressure for producers).
  void WaitBelow(size_t limit) {
    std::unique_lock lk(mu_);
    while (!closed_ && q_.size() >= limit) {
      ++waiting_;
      wait_limit_ = limit;
      space_cv_.wait(lk);
      --waiting_;
    }
  }
  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    return item;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    space_cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable space_cv_;
  std::deque<T> q_;
  bool closed_ = false;
  int waiting_ = 0;
  size_t wait_limit_ = 0;
};

// Items are pushed in order and marked done in any order; Drain hands done items on in push order,
// on whichever thread calls it, one thread at a time. T must have `std::atomic<bool> done`.
template <class T>
class OrderedQueue {
 public:
  void Push(T* item) {
    std::lock_guard lk(mu_);
    q_.push_back(item);
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  template <class F>
  void Drain(F&& fn) {
    std::unique_lock lk(mu_);
    if (draining_) {
      again_ = true;
      return;
    }
    draining_ = true;
    for (;;) {
      while (!q_.empty() && q_.front()->done.load(std::memory_order_acquire)) {
        T* item = q_.front();
        q_.pop_front();
        lk.unlock();
        fn(item);
        lk.lock();
      }
      if (!again_) break;
      again_ = false;
    }
    draining_ = false;
  }
  // Removes all items (done or not) and hands them to fn; for shutting a peer down once no worker
  // holds any of them.
  template <class F>
  void Flush(F&& fn) {
    std::deque<T*> items;
    {
      std::lock_guard lk(mu_);
      items.swap(q_);
    }
    for (T* item : items) fn(item);
  }

 private:
  mutable std::mutex mu_;
  std::deque<T*> q_;
  bool draining_ = false;
  bool again_ = false;
};

}  // namespace device
