// The parts of the environment seam that need no system call.
#include "platform/environment.h"

namespace platform {

std::string EnvValueOr(const std::string& name, const std::string& fallback) {
  auto value = EnvValue(name);
  // A variable that is set but empty also takes the fallback.
  return value && !value->empty() ? *value : fallback;
}

std::vector<std::string> OutsideAddresses(const std::string& env, std::vector<std::string> builtin) {
  auto value = EnvValue(env);
  // Only an unset variable falls back; a set but empty one yields an empty list.
  if (!value) return builtin;
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < value->size()) {
    size_t end = value->find_first_of(", \t\n", pos);
    if (end == std::string::npos) end = value->size();
    // Runs of separators add no empty entries, so "a, b" gives two addresses.
    if (end > pos) out.push_back(value->substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace platform
