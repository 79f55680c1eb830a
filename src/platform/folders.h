// The per-user folders. Each honours its Windows environment variable when it is set (tests set
// them) and otherwise answers the XDG equivalent.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// Roaming application data: APPDATA, else $XDG_DATA_HOME, else ~/.local/share.
base::Result<std::string> RoamingAppDataDir();
// Local application data: LOCALAPPDATA, else $XDG_STATE_HOME, else ~/.local/state.
base::Result<std::string> LocalAppDataDir();
// The user's home: USERPROFILE, else $HOME, else the password database entry.
base::Result<std::string> UserProfileDir();

}  // namespace platform
