#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace base::log {

namespace {

class FdOutput : public Sink {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view entry) override {
    const char* p = entry.data();
    size_t left = entry.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

struct State {
  std::mutex mu;
  std::shared_ptr<log::Sink> out = std::make_shared<FdOutput>(2);
  std::string prefix;
  int flags = kStdFlags;
};

State& S() {
  static auto* s = new State();  // used until the very end of the process
  return *s;
}

void Pad(std::string& out, int v, int width) {
  std::string d = std::to_string(v);
  if (static_cast<int>(d.size()) < width) out.append(width - d.size(), '0');
  out += d;
}

}  // namespace

std::shared_ptr<log::Sink> Stderr() {
  static auto o = std::make_shared<FdOutput>(2);
  return o;
}

std::shared_ptr<log::Sink> Stdout() {
  static auto o = std::make_shared<FdOutput>(1);
  return o;
}

void SetOutput(std::shared_ptr<log::Sink> out) {
  std::lock_guard lk(S().mu);
  S().out = std::move(out);
}

std::shared_ptr<log::Sink> GetOutput() {
  std::lock_guard lk(S().mu);
  return S().out;
}

void SetPrefix(std::string prefix) {
  std::lock_guard lk(S().mu);
  S().prefix = std::move(prefix);
}

std::string Prefix() {
  std::lock_guard lk(S().mu);
  return S().prefix;
}

void SetFlags(int flags) {
  std::lock_guard lk(S().mu);
  S().flags = flags;
}

int GetFlags() {
  std::lock_guard lk(S().mu);
  return S().flags;
}

std::string FormatHeader(int flags, std::string_view prefix, std::chrono::system_clock::time_point t) {
  std::string out;
  if (!(flags & kMsgPrefix)) out.append(prefix);
  if (flags & (kDate | kTime | kMicroseconds)) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    if (flags & kUTC) gmtime_r(&tt, &tm);
    else localtime_r(&tt, &tm);
    if (flags & kDate) {
      Pad(out, tm.tm_year + 1900, 4);
      out += '/';
      Pad(out, tm.tm_mon + 1, 2);
      out += '/';
      Pad(out, tm.tm_mday, 2);
      out += ' ';
    }
    if (flags & (kTime | kMicroseconds)) {
      Pad(out, tm.tm_hour, 2);
      out += ':';
      Pad(out, tm.tm_min, 2);
      out += ':';
      Pad(out, tm.tm_sec, 2);
      if (flags & kMicroseconds) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
        out += '.';
        Pad(out, static_cast<int>(us), 6);
      }
      out += ' ';
    }
  }
  if (flags & kMsgPrefix) out.append(prefix);
  return out;
}

void Output(std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  std::shared_ptr<log::Sink> out;
  std::string entry;
  {
    std::lock_guard lk(S().mu);
    out = S().out;
    entry = FormatHeader(S().flags, S().prefix, now);
  }
  entry.append(msg);
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  // Go's logger holds its lock while writing, so entries never interleave.
  static std::mutex write_mu;
  std::lock_guard lk(write_mu);
  if (out) out->Write(entry);
}

}  // namespace base::log
