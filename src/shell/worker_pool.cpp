/*
 * Runs submitted tasks on detached threads that share one State through a shared_ptr, so the State
 * lives on while any thread still runs after the pool is gone. Submit queues a task and starts a
 * thread when queued tasks outnumber idle threads and the cap allows. Each worker takes tasks
 * until it waits idle_limit with nothing queued, or until it sees closed.
 */
#include "shell/worker_pool.h"

#include <thread>

namespace shell {

WorkerPool::WorkerPool(int max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(max_threads), idle_limit_(idle_limit), s_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    // Clearing here means queued tasks never run, and waking every thread lets idle ones see
    // closed and end.
    s_->queue.clear();
  }
  s_->cv.notify_all();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock l(s_->mu);
  if (s_->closed) return;
  s_->queue.push_back(std::move(task));
  // Idle threads that will take the queued tasks; spawn when there are too few.
  if (s_->idle < static_cast<int>(s_->queue.size()) && s_->threads < max_threads_) {
    ++s_->threads;
    std::thread(Work, s_, idle_limit_).detach();
  }
  l.unlock();
  s_->cv.notify_one();
}

void WorkerPool::Work(std::shared_ptr<State> s, std::chrono::milliseconds idle_limit) {
  std::unique_lock l(s->mu);
  for (;;) {
    ++s->idle;
    bool woke = s->cv.wait_for(l, idle_limit, [&] { return s->closed || !s->queue.empty(); });
    --s->idle;
    // A timeout with an empty queue ends the thread; threads is decremented under the lock, so
    // Submit's count stays exact.
    if (!woke || s->closed) break;
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    l.unlock();
    task();
    task = nullptr;  // release captures before taking the lock again
    l.lock();
  }
  --s->threads;
}

}  // namespace shell
