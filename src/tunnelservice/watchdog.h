// The shutdown watchdog: a shutdown that has not finished within the limit is taken for a dead
// lock; every thread's stack goes to the log and the process ends with exit code 777.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tunnelservice {

inline constexpr std::chrono::seconds kShutdownLimit{30};
inline constexpr int kDeadlockExitCode = 777;  // the parent sees 777 & 0xff = 9

// The stacks of all threads of the process, symbolised, one frame a line, each thread headed by
// "thread TID (NAME):". Threads that do not answer within a second are listed without frames.
std::vector<std::string> AllThreadStacks();

class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit = kShutdownLimit);
  // Stops the watchdog (Stop) when still running.
  ~Watchdog();
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace tunnelservice
