/*
 * Installs the running executable into its per-product folder, and registers and unregisters it.
 * SelfInstall finds the folder with InstallDir, names the copy with InstalledExeName and copies it
 * with CopyFileWithProgress. RegisterUninstall writes the current user's registry values and then
 * the launcher in the applications folder, rendered by RenderDesktopEntry; UnregisterUninstall
 * removes both. CreateDesktopShortcut writes a separate launcher on the desktop. Registry values
 * after the first are written without checking their result.
 */
#include "core/system/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "core/system/desktop_entry.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "platform/user_registry.h"

namespace core::system {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyChunk = 65536;

// Today's local date as 20060102.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  // The year, month and day are written as eight digits, which fit in the 16-byte buffer.
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// Sum of the sizes of everything under `dir` that is not a folder; an error of the walk fails it.
base::Result<uint64_t> FolderSize(const std::string& dir) {
  std::error_code ec;
  uint64_t total = 0;
  // With no directory options, symbolic links to folders are not descended into. An error in
  // opening or advancing the walk fails the whole size.
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return base::Errorf("walk %s: %s", dir, ec.message());
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::Errorf("walk %s: %s", dir, ec.message());
    std::error_code entry_ec;
    // An entry whose type or size cannot be read is skipped and adds nothing, rather than failing
    // the walk.
    if (it->is_directory(entry_ec)) continue;
    auto size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  if (ec) return base::Errorf("walk %s: %s", dir, ec.message());
  return total;
}

}  // namespace

std::string UninstallKey(std::string_view product) { return std::string(kUninstallKeyPrefix) + std::string(product); }

base::Result<std::string> InstallDir(std::string_view product) {
  auto roaming = platform::RoamingAppDataDir();
  if (!roaming || roaming->empty()) return base::errors::New("APPDATA not set");
  return (fs::path(*roaming) / std::string(product)).string();
}

std::string InstalledExeName(std::string_view name) {
  constexpr std::string_view kDev = "-dev";
  // The name must be longer than the ending, so a bare "-dev" stays as it is; "tool-Dev" gives
  // "tool".
  if (name.size() > kDev.size() && base::EqualFoldASCII(name.substr(name.size() - kDev.size()), kDev))
    return std::string(name.substr(0, name.size() - kDev.size()));
  return std::string(name);
}

bool IsInstalledInAppData(std::string_view product) {
  auto exe = platform::ExecutablePath();
  if (!exe || exe->empty()) return false;
  auto dir = InstallDir(product);
  if (!dir) return false;
  return base::EqualFoldASCII(platform::CleanPath(fs::path(*exe).parent_path().string()), platform::CleanPath(*dir));
}

base::Error CopyFileWithProgress(const std::string& src, const std::string& dst, const ProgressFunc& progress) {
  auto in = platform::InputFile::Open(src);
  if (!in) return in.error();
  auto info = (*in)->Info();
  if (!info) return info.error();
  // The size is read once and is the divisor of every percentage.
  const uint64_t size = info->size;

  const std::string tmp = dst + ".new";
  auto out = platform::OutputFile::Create(tmp, 0755);
  if (!out) return out.error();
  // Whatever happens below, no ".new" file outlives the copy.
  struct RemoveTemp {
    // A reference is enough because tmp is declared before remove_temp and outlives it. After a
    // successful rename the file no longer exists, and the removal's error is ignored.
    const std::string& path;
    ~RemoveTemp() { (void)platform::RemoveFile(path); }
  } remove_temp{tmp};

  std::vector<char> buf(kCopyChunk);
  uint64_t copied = 0;
  for (;;) {
    auto n = (*in)->Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto w = (*out)->Write(std::string_view(buf.data(), *n)); !w) return w.error();
    copied += *n;
    // For example, a 200000-byte source reports 32.768 after the first 65536-byte chunk. A zero
    // size skips all reports, which avoids dividing by zero.
    if (progress && size > 0) progress("copy", static_cast<double>(copied) / static_cast<double>(size) * 100.0);
  }
  // The mode given at creation is cut by the umask; the copy is an executable for its owner at least.
  (void)(*out)->SetMode(0755);
  // A failed close ends the copy before the rename. The temporary file lies beside dst, so the
  // rename replaces dst in one step within that folder.
  if (base::Error err = (*out)->Close()) return err;
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return platform::MakeFileError("rename", tmp, errno);
  return {};
}

base::Result<std::string> SelfInstall(const ProgressFunc& progress, const config::AppConfig& cfg) {
  auto exe = platform::ExecutablePath();
  if (!exe) return base::Errorf("locate exe: %w", exe.error());
  auto dir = InstallDir(cfg.ProductName);
  if (!dir) return dir.error();
  if (base::Error err = platform::MakeDirs(*dir, 0755)) return base::Errorf("mkdir install dir: %w", err);
  // The copy keeps the running file's name, minus any "-dev" ending.
  std::string target = (fs::path(*dir) / InstalledExeName(fs::path(*exe).filename().string())).string();
  if (progress) progress("copy", 0);
  if (base::Error err = CopyFileWithProgress(*exe, target, progress)) return base::Errorf("copy exe: %w", err);
  if (progress) progress("copy", 100);
  return target;
}

base::Result<std::string> ApplicationsEntryPath(std::string_view product) {
  auto dir = platform::ApplicationsDir();
  if (!dir) return dir.error();
  return *dir + "/" + std::string(product) + ".desktop";
}

base::Error RegisterUninstall(std::string_view product, std::string_view version, const std::string& installDir,
                              const std::string& exePath) {
  if (product.empty() || installDir.empty() || exePath.empty())
    return base::errors::New("productName, installDir, exePath are required");
  auto registry = platform::UserRegistry::ForCurrentUser();
  if (!registry) return registry.error();
  const std::string key = UninstallKey(product);
  using Kind = platform::UserRegistry::Kind;
  // These helpers drop the registry's result; after DisplayName, a value that fails to write is
  // simply missing.
  auto text = [&](std::string_view name, std::string value) {
    (void)registry->SetValue(key, name, {Kind::kString, std::move(value), 0});
  };
  auto number = [&](std::string_view name, uint64_t value) { (void)registry->SetValue(key, name, {Kind::kNumber, {}, value}); };

  // The first value creates the key; a key that cannot be made is the registration's failure.
  if (base::Error err = registry->SetValue(key, "DisplayName", {Kind::kString, std::string(product), 0})) return err;
  if (!version.empty()) text("DisplayVersion", std::string(version));
  text("Publisher", std::string(product));
  text("InstallLocation", installDir);
  text("DisplayIcon", exePath + ",0");
  // The executable path is quoted so that a path with blanks stays a single argument before
  // --uninstall.
  text("UninstallString", "\"" + exePath + "\" --uninstall");
  text("QuietUninstallString", "\"" + exePath + "\" --uninstall --silent");
  number("NoModify", 1);
  number("NoRepair", 1);
  // An existing non-empty InstallDate is kept. Because registration is repeated at every start of
  // an installed copy, the first date stays.
  auto date = registry->GetString(key, "InstallDate");
  if (!date || date->empty()) text("InstallDate", Today());
  // Bytes become KiB by integer division, so 52428800 bytes give 51200, and the result is capped
  // at kMaxEstimatedSizeKiB. A failed walk leaves EstimatedSize unwritten.
  if (auto size = FolderSize(installDir)) number("EstimatedSize", std::min<uint64_t>(*size / 1024, kMaxEstimatedSizeKiB));

  // The launcher in the applications folder: the desktop's list of installed programs.
  auto entry_path = ApplicationsEntryPath(product);
  // The registry values are already written by this point; a failure from here on leaves them in
  // place.
  if (!entry_path) return entry_path.error();
  DesktopEntry entry;
  entry.name = std::string(product);
  entry.exec = {exePath};
  entry.workingDir = installDir;
  entry.version = std::string(version);
  // The uninstall action runs the same executable with --uninstall, passed as separate arguments.
  entry.actions.push_back({"uninstall", "Uninstall " + std::string(product), {exePath, "--uninstall"}});
  auto rendered = RenderDesktopEntry(entry);
  if (!rendered) return rendered.error();
  // The applications folder and its parents are created when they are missing, before the atomic
  // write.
  if (base::Error err = platform::MakeDirs(fs::path(*entry_path).parent_path().string())) return err;
  return platform::WriteFileAtomic(*entry_path, *rendered, 0644);
}

base::Error UnregisterUninstall(std::string_view product) {
  // Holds the first failure. Later steps still run, so a registry failure does not stop removal of
  // the launcher.
  base::Error first;
  auto registry = platform::UserRegistry::ForCurrentUser();
  if (!registry) first = registry.error();
  else if (base::Error err = registry->DeleteKey(UninstallKey(product)); err && !platform::IsNotExist(err)) first = err;
  auto entry_path = ApplicationsEntryPath(product);
  // Without a launcher path nothing more can be removed; an earlier registry error takes
  // precedence over the path error.
  if (!entry_path) return first ? first : entry_path.error();
  if (base::Error err = platform::RemoveFile(*entry_path); err && !platform::IsNotExist(err) && !first) first = err;
  return first;
}

base::Result<std::string> DesktopShortcutPath(std::string_view name) {
  auto desktop = platform::DesktopDir();
  if (!desktop) return base::errors::New("USERPROFILE not set");
  return *desktop + "/" + std::string(name) + ".desktop";
}

base::Error CreateDesktopShortcut(std::string_view name, const std::string& exePath) {
  auto link = DesktopShortcutPath(name);
  if (!link) return link.error();
  DesktopEntry entry;
  entry.name = std::string(name);
  entry.exec = {exePath};
  entry.workingDir = fs::path(exePath).parent_path().string();
  auto rendered = RenderDesktopEntry(entry);
  if (!rendered) return rendered.error();
  if (base::Error err = platform::MakeDirs(fs::path(*link).parent_path().string())) return err;
  // Unlike the 0644 launcher in the applications folder, this one is written with mode 0755. If
  // marking it trusted fails, that error is returned and the written file stays.
  if (base::Error err = platform::WriteFileAtomic(*link, *rendered, 0755)) return err;
  return platform::MarkLauncherTrusted(*link);
}

}  // namespace core::system
