// The running program's own executable.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// Full path of the running executable (symbolic links resolved).
base::Result<std::string> ExecutablePath();

}  // namespace platform
