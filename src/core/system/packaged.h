// The copy of the program that a system package installs is a first copy only: it installs itself
// into the user's folder like a downloaded copy, and once the user's folder holds a copy of its
// version or a newer one (a self-update), a start of the packaged copy runs that copy instead of
// installing over it. An older copy there is replaced, since the package was upgraded.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace core::system {

// The folder where the system package puts the program (the build's BRENVO_PACKAGE_PROGRAM_DIR).
std::string PackagedProgramDir();

// Whether the executable `exe` lies directly in `packaged_dir` (both cleaned).
bool IsPackagedCopy(const std::string& exe, const std::string& packaged_dir = PackagedProgramDir());

// The user's installed copy that a start of the packaged copy `exe` (of build version `version`)
// runs instead of itself: the install folder's executable of `product` when it carries `version`
// or a newer one. Otherwise an error saying why this copy runs: none installed, or an older or
// unreadable one (which the self-install then replaces).
base::Result<std::string> InstalledCopyToRun(std::string_view product, const std::string& exe, std::string_view version);

}  // namespace core::system
