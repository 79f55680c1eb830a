/*
 * Linux lookup of an environment variable: nothing when it is unset, otherwise a copy of its
 * value, which may be empty.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> EnvValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace platform
