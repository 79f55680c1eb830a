// The per-user folders. Each honours its Windows environment variable when it is set (tests set
// them) and otherwise answers the XDG equivalent.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// Each folder is first taken from its environment variable when set (tests set them); then Linux
// uses the XDG folders and Windows the known folders (RoamingAppData, LocalAppData, Profile,
// Desktop, Programs of the start menu, the temporary folder).
// Roaming application data: APPDATA, else $XDG_DATA_HOME, else ~/.local/share.
base::Result<std::string> RoamingAppDataDir();
// Local application data: LOCALAPPDATA, else $XDG_STATE_HOME, else ~/.local/state.
base::Result<std::string> LocalAppDataDir();
// The user's home: USERPROFILE, else $HOME, else the password database entry.
base::Result<std::string> UserProfileDir();
// The desktop folder: USERPROFILE/Desktop when USERPROFILE is set, else XDG_DESKTOP_DIR of the
// user-dirs.dirs file in the XDG configuration folder, else ~/Desktop.
base::Result<std::string> DesktopDir();
// Where the user's application launchers go: $XDG_DATA_HOME/applications, else
// ~/.local/share/applications (never below APPDATA).
base::Result<std::string> ApplicationsDir();
// The user's runtime folder: $XDG_RUNTIME_DIR, else the cache folder ($XDG_CACHE_HOME, else
// ~/.cache), else /tmp.
std::string UserRuntimeDir();

}  // namespace platform
