// A log output that keeps what was written, for checking log lines.
#pragma once

#include <mutex>
#include <string>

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

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace vtest
