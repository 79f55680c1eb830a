/*
 * Keeps the process-wide log settings in one State that is never freed and writes entries through
 * it. Setters and getters take mu. Output copies the sink, flags and prefix under mu, builds the
 * entry with no lock held, then writes it under write_mu. A settings change during a write
 * therefore affects only later entries, and the copied pointer keeps a replaced sink alive until
 * its write ends.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>

#include "base/mutex.h"

namespace base::log {

namespace {

// Standard error or output, each entry written whole and flushed at once.
class StreamOutput : public Sink {
 public:
  explicit StreamOutput(std::FILE* f) : f_(f) {}
  // Flushing after every entry means no entry waits in the stream's buffer.
  void Write(std::string_view entry) override {
    std::fwrite(entry.data(), 1, entry.size(), f_);
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
};

struct State {
  Mutex mu;
  std::shared_ptr<log::Sink> out GUARDED_BY(mu) = std::make_shared<StreamOutput>(stderr);
  std::string prefix GUARDED_BY(mu);
  int flags GUARDED_BY(mu) = kStdFlags;
  Mutex write_mu;  // held while an entry is written, so that entries never interleave
};

State& S() {
  // Because it is never deleted, logging from static destructors at exit still finds the state.
  static auto* s = new State();  // used until the very end of the process
  return *s;
}

// Zero-fills on the left up to the width: Pad(out, 7, 2) appends "07". A number with more digits
// than the width is kept whole.
void Pad(std::string& out, int v, int width) {
  std::string d = std::to_string(v);
  if (static_cast<int>(d.size()) < width) out.append(width - d.size(), '0');
  out += d;
}

}  // namespace

std::shared_ptr<log::Sink> Stderr() {
  // Each call returns the same instance, which is a different object from the sink State starts
  // with.
  static auto o = std::make_shared<StreamOutput>(stderr);
  return o;
}

std::shared_ptr<log::Sink> Stdout() {
  static auto o = std::make_shared<StreamOutput>(stdout);
  return o;
}

void SetOutput(std::shared_ptr<log::Sink> out) {
  State& s = S();
  MutexLock lk(s.mu);
  s.out = std::move(out);
}

std::shared_ptr<log::Sink> GetOutput() {
  State& s = S();
  MutexLock lk(s.mu);
  return s.out;
}

void SetPrefix(std::string prefix) {
  State& s = S();
  MutexLock lk(s.mu);
  s.prefix = std::move(prefix);
}

std::string Prefix() {
  State& s = S();
  MutexLock lk(s.mu);
  return s.prefix;
}

void SetFlags(int flags) {
  State& s = S();
  MutexLock lk(s.mu);
  s.flags = flags;
}

int GetFlags() {
  State& s = S();
  MutexLock lk(s.mu);
  return s.flags;
}

std::string FormatHeader(int flags, std::string_view prefix, std::chrono::system_clock::time_point t) {
  std::string out;
  // Only the date, time, microsecond, UTC and message-prefix flags are read here. Without
  // kMsgPrefix the prefix opens the line; with it, the prefix follows the date and time.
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
        // The fraction comes from the time point itself, since the broken-down time has whole
        // seconds only. A time point 1.5 s past a whole second gives ".500000".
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
  State& s = S();
  {
    MutexLock lk(s.mu);
    out = s.out;
    entry = FormatHeader(s.flags, s.prefix, now);
  }
  entry.append(msg);
  // An empty message with an empty header still yields a single line feed.
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  MutexLock lk(s.write_mu);
  if (out) out->Write(entry);
}

}  // namespace base::log
