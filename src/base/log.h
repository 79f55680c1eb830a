// The process-wide log facility: one output, a prefix and header flags (date, time, microseconds,
// UTC, prefix before the message); every entry ends with a line feed and is written with a single
// call to the output.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.h"

namespace base::log {

enum Flags : int {
  kDate = 1,          // 2009/01/23
  kTime = 2,          // 01:23:23
  kMicroseconds = 4,  // 01:23:23.123123
  kLongFile = 8,
  kShortFile = 16,
  kUTC = 32,
  kMsgPrefix = 64,  // prefix before the message instead of at the start of the line
  kStdFlags = kDate | kTime,
};

// Where lines go. Write receives one whole entry (header, message and final line feed).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view entry) = 0;
};

// Standard error, the default output.
std::shared_ptr<Sink> Stderr();
std::shared_ptr<Sink> Stdout();

void SetOutput(std::shared_ptr<Sink> out);
std::shared_ptr<Sink> GetOutput();
void SetPrefix(std::string prefix);
std::string Prefix();
void SetFlags(int flags);
int GetFlags();

// Writes one entry: the header, `msg`, and a line feed unless msg ends with one.
void Output(std::string_view msg);

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Output(Format(format, args...));
}

// The header for the given flags and prefix at the current time (exposed for tests).
std::string FormatHeader(int flags, std::string_view prefix, std::chrono::system_clock::time_point t);

}  // namespace base::log
