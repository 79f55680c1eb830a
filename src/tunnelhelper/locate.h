// Finding a tunnel helper this program can use: next to its own executable first, then where the
// system package puts it, then where scripts/grant-tunnel-rights installs one (build settings). The
// package's helper comes before an administrator's own, so that a helper left by an earlier manual
// installation does not shadow the one of the installed package. A helper is usable when it is a regular file this user may
// run, on a mount that honours file capabilities, holding cap_net_admin and cap_net_raw as
// permitted and effective file capabilities.
#pragma once

#include <string>

#include "base/result.h"

namespace tunnelhelper {

inline constexpr char kHelperName[] = "brenvo-tunnel-helper";

// The system package's helper (the build's BRENVO_TUNNEL_HELPER_PACKAGE_PATH).
std::string PackageHelperPath();

// The helper that scripts/grant-tunnel-rights installs (the build's BRENVO_TUNNEL_HELPER_SYSTEM_PATH).
std::string SystemHelperPath();

// Why the file at `path` is not a usable helper, or success.
base::Error CheckHelper(const std::string& path);

// The first usable helper; otherwise an error naming each place looked at and why it failed.
base::Result<std::string> FindHelper();

// The tunnel journal of a helper run by this user: BRENVO_TUNNEL_JOURNAL when set; for a user
// other than root, .local/state/brenvo/tunnel.journal in the home folder of the password database
// (the helper may write only where its user may); else the machine's default. The VLESS core's
// journal is the same path with "-vless" added.
std::string HelperJournalPath();

}  // namespace tunnelhelper
