// The bypass client's DNS stub: IPv4 look-ups whose every query connection goes to the next entry of
// a resolver list (one counter for the whole process) over a socket prepared by the caller.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace core::bypass {

// The IPv4 addresses of `host` as texts. `prepare` runs on every query socket before it connects;
// its error is the look-up's error.
base::Result<std::vector<std::string>> LookupIPv4(const base::Context& ctx, const std::string& host,
                                                  const std::vector<std::string>& resolvers,
                                                  const std::function<base::Error(int fd)>& prepare);

}  // namespace core::bypass
