// Self-install and registration: the program copies itself into a per-product folder under the
// roaming application-data folder, registers itself in the per-user list of installed programs
// (registry values under "Software\Microsoft\Windows\CurrentVersion\Uninstall\<product>" and a
// launcher with an uninstall action in the applications folder) and puts a launcher on the desktop.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "core/config/config.h"

namespace core::system {

// A progress report: stage ("copy", "finalize", ...) and a percentage from 0 to 100.
using ProgressFunc = std::function<void(std::string_view stage, double percent)>;

inline constexpr std::string_view kUninstallKeyPrefix = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// The registration's EstimatedSize is capped at this many KiB.
inline constexpr uint64_t kMaxEstimatedSizeKiB = 4294967295ULL;

// The registry key of the registration of `product`.
std::string UninstallKey(std::string_view product);

// The roaming application-data folder joined with `product`.
base::Result<std::string> InstallDir(std::string_view product);

// The installed executable's base name for a running executable named `name`: a development name
// ending in "-dev" (any letter case) loses that ending; any other name stays.
std::string InstalledExeName(std::string_view name);

// Whether the running executable's folder is the install folder of `product` (both cleaned,
// compared without regard to letter case). False when either cannot be determined.
bool IsInstalledInAppData(std::string_view product);

// Copies `src` to `dst` through `dst`.new in chunks of 65536 bytes, reporting ("copy", percent)
// after each chunk when the source is not empty; the finished copy is renamed over `dst`. On
// failure no ".new" file stays and `dst` is unchanged.
base::Error CopyFileWithProgress(const std::string& src, const std::string& dst, const ProgressFunc& progress);

// Copies the running executable into the install folder of `cfg.ProductName` and answers the
// installed executable's path. Reports ("copy", 0) first and ("copy", 100) last.
base::Result<std::string> SelfInstall(const ProgressFunc& progress, const config::AppConfig& cfg);

// Writes the registration of `product` (values in the order of the list of installed programs;
// InstallDate only when missing or empty, EstimatedSize only when the folder could be walked) and
// its launcher in the applications folder with the uninstall action.
base::Error RegisterUninstall(std::string_view product, std::string_view version, const std::string& installDir,
                              const std::string& exePath);

// Deletes the registration and its launcher; a missing one is no error.
base::Error UnregisterUninstall(std::string_view product);

// The desktop launcher's path for `name`.
base::Result<std::string> DesktopShortcutPath(std::string_view name);

// Creates or replaces the desktop launcher `name` starting `exePath` in its folder, marked trusted.
base::Error CreateDesktopShortcut(std::string_view name, const std::string& exePath);

// The launcher in the applications folder for `product`.
base::Result<std::string> ApplicationsEntryPath(std::string_view product);

}  // namespace core::system
