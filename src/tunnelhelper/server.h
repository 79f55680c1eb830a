// The helper's side: keeps only the capabilities a tunnel needs, then serves one program over the
// inherited socket, running one tunnel at a time (the AmneziaWG runner or the VLESS core), and
// restores the machine when the program goes away (its socket end closes, or the parent-death
// signal arrives).
#pragma once

#include <sys/types.h>

#include "base/error.h"
#include "hoststate/journal.h"

namespace tunnelhelper {

// Drops every capability but CAP_NET_ADMIN and CAP_NET_RAW (no inheritable or ambient ones, no new
// privileges on exec, not dumpable); fails when CAP_NET_ADMIN is not effective.
base::Error KeepTunnelCapabilities();

// Whether the helper may undo a journalled change: only what a tunnel of its own makes (TUN
// interfaces, their addresses, routes and per-link DNS, host routes, the DNS file).
bool TunnelShapedChange(const hoststate::JournalEntry& e);

// Serves the program on `fd` until it goes; `parent` is the program's process id. Answers the
// process's exit status.
int RunHelper(int fd, pid_t parent);

}  // namespace tunnelhelper
