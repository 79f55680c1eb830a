// A log output that keeps what was written, for checking log lines.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"

namespace vtest {

class CaptureSink : public base::log::Sink {
 public:
  void Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    text_.append(entry);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // True once the text holds `part`, waiting up to 5 s: the core's log lines reach the log from
  // another thread.
  bool Holds(const std::string& part) {
    for (int i = 0; i < 50; ++i) {
      if (Text().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace vtest
