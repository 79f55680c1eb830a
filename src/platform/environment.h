// The process environment.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The value of environment variable `name`, or nullopt when it is not set (set but empty answers "").
std::optional<std::string> EnvValue(const std::string& name);

}  // namespace platform
