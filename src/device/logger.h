// The device's log: a verbose and an error output, each taking whole lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace device {

struct Logger {
  std::function<void(const std::string&)> verbose;
  std::function<void(const std::string&)> error;

  template <class... A>
  void Verbosef(std::string_view format, const A&... args) const {
    if (verbose) verbose(base::Format(format, args...));
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    if (error) error(base::Format(format, args...));
  }
};

}  // namespace device
