/*
 * Helpers shared by the log outputs: a fixed list of fragments tested by plain substring search,
 * and stripping of the date and time header that FormatHeader writes.
 */
#include "base/log_sinks.h"

namespace base::log {

const std::vector<std::string>& NoisyLineFragments() {
  static const std::vector<std::string> kFragments = {
      "UAPI: Adding allowedip",
      "UAPI: Removing allowedip",
      "IPv4 packet with disallowed source address",
      "IPv6 packet with disallowed source address",
  };
  return kFragments;
}

bool IsNoisyLine(std::string_view line) {
  for (const auto& f : NoisyLineFragments())
    if (line.find(f) != std::string_view::npos) return true;
  return false;
}

namespace {

// Whether `s` starts with `shape`, where '9' stands for any digit.
bool Shaped(std::string_view s, std::string_view shape) {
  // Only a prefix of s is compared, so "12:05:09 text" matches the shape "99:99:99 ".
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == '9' ? !digit : s[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view WithoutDateTime(std::string_view entry) {
  // The date and the time are tested in turn, so a header with only a date or only a time is still
  // stripped. An entry without such a header comes back unchanged.
  if (Shaped(entry, "9999/99/99 ")) entry.remove_prefix(11);
  if (Shaped(entry, "99:99:99.999999 ")) entry.remove_prefix(16);
  else if (Shaped(entry, "99:99:99 ")) entry.remove_prefix(9);
  return entry;
}

}  // namespace base::log
