/*
 * Implements the log's output chain. LineFilter cuts incoming bytes into complete lines and drops
 * the noisy ones. It hands each remaining line to a FanOut, which writes it to each file target in
 * order.
 */
#include "core/logger/line_filter.h"

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/log_sinks.h"

namespace core::logger {

// Every target gets the chunk, but only a required target's error or short count is returned. On
// success the full length is answered even when an optional target took less.
base::Result<size_t> FanOut::Write(std::string_view p) {
  for (const auto& t : targets_) {
    auto n = t.writer->Write(p);
    if (!t.required) continue;
    if (!n) return n.error();
    if (*n != p.size()) return base::errors::New("short write");
  }
  return p.size();
}

const std::vector<std::string>& DropList() { return base::log::NoisyLineFragments(); }

base::Result<size_t> LineFilter::WriteBytes(std::string_view p) {
  std::lock_guard lk(mu_);
  buf_.append(p);
  for (;;) {
    size_t nl = buf_.find('\n', read_);
    if (nl == std::string::npos) break;
    // The view includes the newline, so the inner writer receives whole lines.
    std::string_view line(buf_.data() + read_, nl + 1 - read_);
    read_ = nl + 1;
    bool drop = false;
    for (const auto& d : drop_)
      if (line.find(d) != std::string_view::npos) {
        drop = true;
        break;
      }
    if (drop) continue;
    auto n = inner_->Write(line);
    // Lines already passed on, and the failed line itself, are discarded; only the unread tail
    // stays buffered.
    if (!n) {
      buf_.erase(0, read_);
      read_ = 0;
      return n.error();
    }
  }
  // Compacts the buffer so only the incomplete tail is kept and read_ restarts at 0.
  buf_.erase(0, read_);
  read_ = 0;
  return p.size();
}

}  // namespace core::logger
