// Mutexes that clang's thread-safety analysis (-Wthread-safety) understands, and the annotations
// that state which lock guards which state. Other compilers see plain std mutexes and no
// annotations. tools/health/thread_safety runs the analysis over every file.
//
// A lambda that reads guarded state while its caller holds the lock (a wait predicate) says so:
// `cv_.wait(mu_, [&]() REQUIRES(mu_) { return done_; })`.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define BRENVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRENVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BRENVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BRENVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BRENVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BRENVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) BRENVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) BRENVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) BRENVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BRENVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) BRENVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BRENVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BRENVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BRENVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) BRENVO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRENVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BRENVO_THREAD_ANNOTATION(assert_capability(x))
#define EXCLUDES(...) BRENVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS BRENVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

// The lower-case members make it a standard Lockable, so that a CondVar can wait on it.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// A condition variable that waits on a held base::Mutex (passed itself, not a lock object):
// `cv.wait(mu, pred)`, `cv.wait_until(mu, when, pred)`, `cv.wait(mu, stop_token, pred)`.
using CondVar = std::condition_variable_any;

// A reader/writer lock.
class CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` for the scope; Unlock and Lock let go of it and take it again inside the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds `mu` exclusively for the scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` shared for the scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE_GENERIC() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace base
