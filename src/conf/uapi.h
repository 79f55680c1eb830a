// The device's text configuration (UAPI "set" body) for a parsed tunnel configuration.
#pragma once

#include <string>

#include "base/result.h"
#include "conf/config.h"
#include "conf/resolve.h"

namespace conf {

// One "key=value\n" line per setting, keys in 64 lower-case hexadecimal digits. Endpoint host
// names are resolved (the configuration itself keeps them); a resolution failure is the error.
base::Result<std::string> ToUapi(const Config& c, const ResolverEnv& resolver = {});

}  // namespace conf
