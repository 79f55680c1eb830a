/*
 * Collects every thread's stack and ends a stuck shutdown. AllThreadStacks walks /proc/self/task,
 * unwinds the calling thread directly, and makes each other thread unwind itself in a real-time
 * signal handler that writes into a capture published through g_capture. A Watchdog starts a
 * thread that waits on a condition variable for Stop; if the limit passes first it logs all stacks
 * and ends the process without running exit handlers.
 */
#include "tunnelservice/watchdog.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/format.h"
#include "base/log.h"

namespace tunnelservice {

namespace {

constexpr int kMaxFrames = 64;

// One thread's answer to the stack signal.
struct Capture {
  // -1 means no answer yet; the handler stores the count after filling addrs, so a non-negative
  // value means the addresses are ready.
  std::atomic<int> frames{-1};
  void* addrs[kMaxFrames];
};
std::atomic<Capture*> g_capture{nullptr};

void OnStackSignal(int) {
  Capture* c = g_capture.load();
  // A signal arriving while no capture is published is ignored.
  if (!c) return;
  int n = ::backtrace(c->addrs, kMaxFrames);
  c->frames.store(n);
}

std::string ThreadName(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::vector<std::string> AllThreadStacks() {
  static std::mutex mu;  // one dump at a time: the handler writes into one capture
  std::lock_guard lk(mu);
  void* prime[1];
  ::backtrace(prime, 1);  // loads the unwinder outside the signal handler
  // The handler is installed for the whole dump and the previous disposition restored at the end.
  int sig = SIGRTMIN + 3;
  struct sigaction sa {}, old {};
  sa.sa_handler = OnStackSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, &old);

  std::vector<std::string> out;
  pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // Skips "." and "..".
      if (e->d_name[0] == '.') continue;
      pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      out.push_back(base::Format("thread %d (%s):", tid, ThreadName(e->d_name)));
      Capture c;
      if (tid == self) {
        c.frames = ::backtrace(c.addrs, kMaxFrames);
      } else {
        g_capture.store(&c);
        if (::syscall(SYS_tgkill, ::getpid(), tid, sig) == 0) {
          // Polls every millisecond, at most 1000 times, so about one second; if tgkill fails
          // there is no wait and the thread is listed as "(no answer)".
          for (int i = 0; i < 1000 && c.frames.load() < 0; ++i) ::usleep(1000);
        }
        g_capture.store(nullptr);
        if (c.frames.load() < 0) {
          out.push_back("  (no answer)");
          continue;
        }
      }
      int n = c.frames.load();
      char** syms = ::backtrace_symbols(c.addrs, n);
      // When symbolisation fails each frame prints as "?".
      for (int i = 0; i < n; ++i) out.push_back(std::string("  ") + (syms ? syms[i] : "?"));
      std::free(syms);
    }
    ::closedir(d);
  }
  ::sigaction(sig, &old, nullptr);
  return out;
}

Watchdog::Watchdog(std::chrono::milliseconds limit) {
  thread_ = std::thread([this, limit] {
    std::unique_lock lk(mu_);
    // The predicate is true when Stop ran before the limit, ending the thread quietly; spurious
    // wake-ups just wait again.
    if (cv_.wait_for(lk, limit, [this] { return stopped_; })) return;
    lk.unlock();
    base::log::Printf("Failed to shutdown after %d seconds. Probably dead locked. Printing stack and killing.",
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    for (const auto& line : AllThreadStacks())
      if (line.find_first_not_of(" \t") != std::string::npos) base::log::Output(line);
    // _Exit ends at once, without destructors or atexit handlers.
    std::_Exit(kDeadlockExitCode);
  });
}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // Stop waits for the watchdog thread; a second call, as from the destructor, finds it no longer
  // joinable and returns.
  if (thread_.joinable()) thread_.join();
}

}  // namespace tunnelservice
