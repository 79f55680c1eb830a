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
#include "device/pages.h"

namespace device {

// Fixed-size packet buffers (kBufferSize), recycled, never handed back to the system. Buffers are
// page-aligned slices of larger anonymous mappings: pages are made resident only when written, so a
// buffer that only ever held packets of MTU size costs one page, and the last buffer put back is the
// first taken again (its pages are warm).
class BufferPool {
 public:
  static constexpr size_t kStride = (kBufferSize + 4095) & ~size_t{4095};
  static constexpr size_t kPerMapping = 64;

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool() {
    for (void* m : mappings_) UnmapPages(m, kStride * kPerMapping);
  }
  uint8_t* Get() {
    std::lock_guard lk(mu_);
    if (free_.empty()) {
      void* m = MapPages(kStride * kPerMapping);
      if (!m) std::abort();
      mappings_.push_back(m);
      for (size_t i = kPerMapping; i-- > 0;) free_.push_back(static_cast<uint8_t*>(m) + i * kStride);
    }
    uint8_t* b = free_.back();
    free_.pop_back();
    return b;
  }
  void Put(uint8_t* b) {
    if (!b) return;
    std::lock_guard lk(mu_);
    free_.push_back(b);
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t*> free_;
  std::vector<void*> mappings_;
};

// A FIFO for worker threads. Pop blocks until an item arrives or the queue closes. When the
// consumers count themselves in (AddConsumer, once each), a push wakes a sleeping consumer only
// while the queue holds more items than there are consumers awake: an awake consumer takes the
// next item when it is done, and a wake-up (a futex call, a context switch, often an interrupt to
// another core) costs more than the short wait. Without counted consumers every push wakes one.
template <class T>
class WorkQueue {
 public:
  void AddConsumer() {
    std::lock_guard lk(mu_);
    ++consumers_;
  }
  void Push(T item) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(item));
      wake = NeedsWakeLocked();
    }
    if (wake) cv_.notify_one();
  }
  // Pushes unless the queue holds `limit` items already; false when full or closed.
  bool TryPush(T item, size_t limit) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= limit) return false;
      q_.push_back(std::move(item));
      wake = NeedsWakeLocked();
    }
    if (wake) cv_.notify_one();
    return true;
  }
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    while (!closed_ && q_.empty()) {
      ++sleeping_;
      cv_.wait(lk);
      --sleeping_;
    }
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    return item;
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
  }

 private:
  bool NeedsWakeLocked() const {
    if (sleeping_ == 0) return false;
    if (consumers_ == 0) return true;
    const size_t awake = consumers_ > sleeping_ ? consumers_ - sleeping_ : 0;
    return q_.size() > awake;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t consumers_ = 0;  // counted in by AddConsumer
  size_t sleeping_ = 0;   // consumers waiting in Pop
  bool closed_ = false;
};

// Packets between a reader and the wire or the TUN device, whichever stage holds them (queued,
// being encrypted or decrypted, or done and waiting for an earlier batch of their peer): readers
// wait while there are `limit` or more, which bounds the buffers in flight however the workers are
// scheduled.
class InflightLimit {
 public:
  void Add(size_t n) {
    std::lock_guard lk(mu_);
    count_ += n;
  }
  void Release(size_t n) {
    std::lock_guard lk(mu_);
    count_ -= n;
    if (waiting_) cv_.notify_all();
  }
  void WaitBelow(size_t limit) {
    std::unique_lock lk(mu_);
    while (!closed_ && count_ >= limit) {
      ++waiting_;
      cv_.wait(lk);
      --waiting_;
    }
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;
  int waiting_ = 0;
  bool closed_ = false;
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
