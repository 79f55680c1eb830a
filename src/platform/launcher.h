// Desktop launchers (.desktop files) the program writes for itself.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// Marks the launcher at `path` as one the user may start from the desktop: it gets the execute
// bits (file managers refuse non-executable launchers on the desktop), and, where the desktop keeps
// GIO metadata (GNOME), metadata::trusted. Only the first is required; the metadata is best effort.
base::Error MarkLauncherTrusted(const std::string& path);

}  // namespace platform
