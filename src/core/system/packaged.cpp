/*
 * Decides whether a packaged copy of the program should start the user's installed copy instead of
 * itself. IsPackagedCopy compares the executable's folder with the package folder fixed at build
 * time. InstalledCopyToRun looks for an installed executable of the same name that is a regular
 * file with the owner's execute bit. It reads that file's version and accepts the copy only when
 * it is not older than this build.
 */
#include "core/system/packaged.h"

#include <filesystem>

#include "base/format.h"
#include "core/system/install.h"
#include "core/version/version.h"
#include "platform/executable_version.h"
#include "platform/files.h"

namespace core::system {

namespace fs = std::filesystem;

std::string PackagedProgramDir() { return BRENVO_PACKAGE_PROGRAM_DIR; }

bool IsPackagedCopy(const std::string& exe, const std::string& packaged_dir) {
  if (exe.empty() || packaged_dir.empty()) return false;
  // The two paths must match exactly after cleaning, letter case included.
  return platform::CleanPath(fs::path(exe).parent_path().string()) == platform::CleanPath(packaged_dir);
}

base::Result<std::string> InstalledCopyToRun(std::string_view product, const std::string& exe, std::string_view version) {
  auto dir = InstallDir(product);
  if (!dir) return dir.error();
  std::string installed = (fs::path(*dir) / InstalledExeName(fs::path(exe).filename().string())).string();
  std::error_code ec;
  auto status = fs::status(installed, ec);
  // fs::status follows symbolic links. A missing path sets ec, and a file without the owner's
  // execute bit counts as not installed.
  if (ec || !fs::is_regular_file(status) || (status.permissions() & fs::perms::owner_exec) == fs::perms::none)
    return base::Errorf("no installed copy at %s", installed);
  auto theirs = platform::ExecutableVersion(installed);
  if (!theirs) return base::Errorf("the installed copy's version is unreadable: %w", theirs.error());
  // A negative result means the installed copy is older. Equal versions still run the installed
  // copy.
  if (version::compareVersions(*theirs, version) < 0)
    return base::Errorf("the installed copy %s is older (%s)", installed, *theirs);
  return installed;
}

}  // namespace core::system
