// The process environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The value of environment variable `name`, or nullopt when it is not set (set but empty answers "").
std::optional<std::string> EnvValue(const std::string& name);

// The value of environment variable `name` when it is set and not empty, else `fallback`.
std::string EnvValueOr(const std::string& name, const std::string& fallback);

// Sets environment variable `name` to `value`, or removes it with nullopt. Not safe while another
// thread reads the environment; tests use it.
void SetEnvValue(const std::string& name, const std::optional<std::string>& value);

// This process's environment, as NAME=VALUE entries.
std::vector<std::string> Environment();

// The built-in outside addresses `builtin`, or, when environment variable `env` is set, the
// addresses it lists instead (separated by commas or blanks; an empty value lists none). Tests and
// demos set these variables so that nothing leaves the machine.
std::vector<std::string> OutsideAddresses(const std::string& env, std::vector<std::string> builtin);

}  // namespace platform
