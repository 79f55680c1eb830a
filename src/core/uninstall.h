// The uninstall, run by "--uninstall" before any window or application object exists: it asks
// (unless silent), ends the running copies with their tunnels, removes leftover adapters, the
// launchers, the registration and the device identity, and hands the install folder to a detached
// sh script that deletes it once no program from it runs any more.
#pragma once

#include <string>

#include "base/error.h"

namespace core {

// Performs the whole uninstall of `product` and ends the process: code 0 after success or
// cancellation, 1 when the script could not be started.
[[noreturn]] void RunUninstall(const std::string& product, bool silent);

// Asks the user in a native box; true only for Yes. Without a display the answer is no.
bool confirmUninstall(const std::string& product);

// Writes the deletion script of `product`'s install folder into a fresh temporary folder and starts
// it detached. Refuses an empty or path-like product name and a folder that is not directly below
// the roaming application-data folder.
base::Error launchUninstallScript(const std::string& product);

// The script's text: waits until no process runs an executable of `dest`, deletes `dest`, then the
// script's folder `tempDir`.
std::string UninstallScript(const std::string& dest, const std::string& tempDir, const std::string& scriptPath);

}  // namespace core
