// The listening socket of a loopback server: its options before bind and its accept queue.
#pragma once

#include "base/error.h"

namespace shell {

// What a listening socket needs before bind: SO_REUSEADDR, so a restarted program can take its
// address back while old connections linger.
void PrepareListenSocket(int fd);

// Sets the length of the accept queue of the listening socket `fd` (listen again: the kernel
// takes the new length, capped by net.core.somaxconn).
base::Error SetListenBacklog(int fd, int backlog);

}  // namespace shell
