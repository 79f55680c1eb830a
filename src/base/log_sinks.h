// Sinks that several outputs of the process-wide log share: a tee, and the noisy lines every
// output leaves out.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace base::log {

// Writes every entry to both sinks, the first one first.
class TeeSink : public Sink {
 public:
  TeeSink(std::shared_ptr<Sink> first, std::shared_ptr<Sink> second) : first_(std::move(first)), second_(std::move(second)) {}
  void Write(std::string_view entry) override {
    if (first_) first_->Write(entry);
    if (second_) second_->Write(entry);
  }

 private:
  std::shared_ptr<Sink> first_, second_;
};

// The line fragments the AmneziaWG device repeats per allowed prefix or per rejected packet; every
// output of the log drops the physical lines that contain one.
const std::vector<std::string>& NoisyLineFragments();
// Whether `line` contains one of them.
bool IsNoisyLine(std::string_view line);

// `entry` without a leading date and time header ("2009/01/23 01:23:23 ", microseconds optional).
std::string_view WithoutDateTime(std::string_view entry);

}  // namespace base::log
