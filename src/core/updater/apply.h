// The applying half of updates: the announced archive is downloaded into a fresh staging folder and,
// once its signed manifest is trusted, the files it lists are unpacked there; the new executable is
// found and the unpacked files checked again; a generated sh script,
// started detached, waits until the program has ended, copies the new files into the install
// folder, refreshes the desktop launcher, starts the new version and removes the staging folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "core/config/config.h"
#include "core/system/install.h"
#include "core/updater/archive.h"
#include "core/updater/manifest.h"
#include "core/version/version.h"

namespace core::updater {

using system::ProgressFunc;

struct PreparedUpdate {
  std::string LocalVersion;   // the build version used in the comparison
  std::string RemoteVersion;  // the offered version
  std::string DownloadURL;
  std::string StagingDir;  // the unpacked files ("payload" inside the staging folder)
  std::string AppName;     // the product name, which names the install folder
  ReleaseManifest Manifest;  // what StagingDir holds, as the release key signed it
};

inline constexpr std::string_view kStagingPrefix = "awg-update-";

// Fetches `url` into the file `target`, reporting ("download", percent). More than `limit` bytes
// (announced or received) fail the download.
base::Error Download(const base::Context& ctx, const std::string& url, const std::string& target, const ProgressFunc& progress,
                     int64_t limit = UpdateLimits{}.download);

// Downloads `remoteVersion` from `url` when it is newer than `local` and unpacks it (UnpackRelease
// with this build's release key: the manifest names the product cfg.ProductName and a version equal
// to the announced one and newer than `local`); nothing when the announced version is not newer,
// or when either is empty. On failure the staging folder is gone.
base::Result<std::optional<PreparedUpdate>> Prepare(const base::Context& ctx, std::string_view remoteVersion,
                                                    std::string_view url, const ProgressFunc& progress,
                                                    const config::AppConfig& cfg,
                                                    std::string_view local = version::kAppVersion,
                                                    const UpdateLimits& limits = {});

// The new executable in `payload` or, failing that, in its first subfolder (by name) that has one:
// a regular file named `preferred`, else `preferred` without a "-dev" ending, else the first
// regular file by name with an execute bit. Answers its full path.
base::Result<std::string> FindNewExecutable(const std::string& payload, const std::string& preferred);

// Everything the replacement script needs; each value is written as a literal.
struct ReplacementPlan {
  std::string src;       // the folder holding the new executable
  std::string appName;
  std::string exeName;   // the new executable's file name
  std::string tempDir;   // the staging folder, removed at the end
  std::string dest;      // the install folder
  std::string runningExe;  // the executable of the program being replaced; the script waits for it to end
  std::string link;        // the desktop launcher to refresh; none when empty
  std::string linkEntry;   // the launcher's new content, a file in tempDir
  std::vector<std::string> args;  // arguments of the new version
};

// The script's text.
std::string ReplacementScript(const ReplacementPlan& plan, const std::string& scriptPath);

// Checks the unpacked files against the manifest again, makes the new executable executable,
// writes the script into the staging folder and starts it detached. `successorArgs` are the new version's arguments.
base::Error LaunchReplacement(const std::optional<PreparedUpdate>& update, const std::vector<std::string>& successorArgs);

}  // namespace core::updater
