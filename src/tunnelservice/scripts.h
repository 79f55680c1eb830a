// The configuration's hook commands (PreUp, PostUp, PreDown, PostDown), run only where the
// machine's administrator has allowed it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tunnelservice {

// The machine setting file: $BRENVO_MACHINE_SETTINGS when set, else /etc/brenvo/tunnel.conf.
// "DangerousScriptExecution = N" with N a non-zero integer allows hook commands. The file counts
// only when it is a regular file owned by root and writable by nobody else; a missing file, key
// or value means off.
std::string MachineSettingsPath();
bool DangerousScriptExecution();

// Runs one hook command with /bin/sh -c, the tunnel name in AMNEZIAWG_TUNNEL_NAME, standard input
// from /dev/null, and every line of its output logged as "cmd> LINE". An empty command does
// nothing; a disallowed one is logged as skipped and succeeds. A non-zero exit status is an error.
base::Error runScriptCommand(std::string_view command, std::string_view tunnel_name);

// From here on, an allowed hook command is an error instead of being run (the tunnel helper never
// starts a program: a shell from it would run without the tunnel's rights anyway).
void ForbidScriptCommands();

}  // namespace tunnelservice
