// The kernel's TUN device.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

inline constexpr char kTunDevice[] = "/dev/net/tun";

// 0 when the TUN device node opens for reading and writing, else the errno of the failure.
int ProbeTunDevice();

// The TUN interface `kernel_name` (created when missing; layer 3, no packet information header)
// as an open descriptor, non-blocking when asked; the caller closes it. Errors: "open
// /dev/net/tun: reason" (a FileError) or "attach NAME: reason".
base::Result<int> OpenTun(const std::string& kernel_name, bool nonblocking);

}  // namespace platform
