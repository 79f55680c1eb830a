/*
 * Downloads, unpacks and installs a newer release. Prepare compares the versions, downloads the
 * archive into a fresh staging folder under the temp directory, and unpacks it into a payload
 * subfolder, keeping the folder only when every step succeeds. LaunchReplacement later checks the
 * payload against its manifest, picks the new executable with FindNewExecutable, and writes a
 * ReplacementScript into the staging folder. The script is started detached; it waits for the
 * running program to exit, copies the payload into the install folder, refreshes the desktop
 * launcher, starts the new version and deletes the staging folder.
 */
#include "core/updater/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "core/system/desktop_entry.h"
#include "http/client.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/process.h"

namespace core::updater {

namespace fs = std::filesystem;

namespace {

// Caps the whole download, headers and body alike, through the context that Prepare derives from
// it.
constexpr auto kDownloadTimeout = std::chrono::seconds(120);
constexpr std::string_view kDevSuffix = "-dev";

// The executable in one folder by the rule of FindNewExecutable, or empty.
std::string ExecutableIn(const fs::path& dir, const std::string& preferred) {
  std::error_code ec;
  // symlink_status does not follow links, so a symlink never counts as the executable.
  auto regular = [&](const fs::path& p) { return fs::is_regular_file(fs::symlink_status(p, ec)); };
  if (!preferred.empty() && regular(dir / preferred)) return (dir / preferred).string();
  // A preferred name ending in "-dev", in any letter case, also matches its plain form: for
  // "app-dev" the file "app" is tried next. The size check stops a bare "-dev" from shrinking to
  // an empty name.
  if (preferred.size() > kDevSuffix.size() &&
      base::EqualFoldASCII(std::string_view(preferred).substr(preferred.size() - kDevSuffix.size()), kDevSuffix)) {
    fs::path plain = dir / preferred.substr(0, preferred.size() - kDevSuffix.size());
    if (regular(plain)) return plain.string();
  }
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename());
  // Sorting makes the fallback pick the same file whatever order the directory lists entries in.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto status = fs::symlink_status(dir / n, ec);
    // The first regular file with any execute bit wins.
    if (!ec && fs::is_regular_file(status) && (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none)
      return (dir / n).string();
  }
  return {};
}

}  // namespace

base::Error Download(const base::Context& ctx, const std::string& url, const std::string& target, const ProgressFunc& progress,
                     int64_t limit) {
  auto request = http::NewRequest("GET", url);
  if (!request) return request.error();
  std::unique_ptr<platform::OutputFile> file;
  int64_t total = -1, written = 0;
  base::Error status_error;
  // Built once, so the header check and the running byte count report the same error.
  const base::Error too_large = base::Errorf("update download is larger than %d bytes", limit);
  request->on_head = [&](const http::Response& head) -> base::Error {
    if (head.status_code != 200) {
      status_error = base::Errorf("download failed with status %d", head.status_code);
      // The error is recorded so that Download returns it, rather than whatever the client reports
      // for the aborted request.
      return status_error;
    }
    // A declared length above the limit is refused before any file is created; a body longer than
    // its declared length is still caught in on_data.
    if (head.content_length > limit) {
      status_error = too_large;
      return status_error;
    }
    auto created = platform::OutputFile::Create(target, 0644);
    if (!created) return created.error();
    file = std::move(*created);
    total = head.content_length;
    if (progress) progress("download", 0);
    return {};
  };
  request->on_data = [&](std::string_view chunk) -> base::Error {
    if (chunk.empty()) return {};
    // The check comes before the write, so the file never holds more than limit bytes.
    if (written + static_cast<int64_t>(chunk.size()) > limit) {
      status_error = too_large;
      return status_error;
    }
    if (auto w = file->Write(chunk); !w) return w.error();
    written += static_cast<int64_t>(chunk.size());
    // With total below 1, nothing is reported between the 0 and 100 calls. Example: 3 MB written
    // of a 12 MB total reports 25.
    if (progress && total >= 1) progress("download", static_cast<double>(written) / static_cast<double>(total) * 100.0);
    return {};
  };
  auto response = http::DefaultClient()->Do(ctx, *request);
  // Checked before the response, because a callback error is the real cause of a failed Do.
  if (status_error) return status_error;
  if (!response) return response.error();
  if (response->status_code != 200) return base::Errorf("download failed with status %d", response->status_code);
  if (response->body_error) return response->body_error;
  if (!file) return base::Errorf("open %s: no body", target);
  if (base::Error err = file->Close()) return err;
  if (progress) progress("download", 100);
  return {};
}

base::Result<std::optional<PreparedUpdate>> Prepare(const base::Context& ctx, std::string_view remoteVersion,
                                                    std::string_view url, const ProgressFunc& progress,
                                                    const config::AppConfig& cfg, std::string_view local,
                                                    const UpdateLimits& limits) {
  std::string remote(base::TrimSpace(remoteVersion)), address(base::TrimSpace(url));
  // A blank version or a blank address means there is no update: the result is an empty optional,
  // not an error.
  if (remote.empty() || address.empty()) return std::optional<PreparedUpdate>();
  std::string localVersion = version::LocalVersion(local);
  // The download goes ahead only when compareVersions answers 1 for the remote version against the
  // local one; any other answer means no update.
  if (version::compareVersions(remote, localVersion) != 1) return std::optional<PreparedUpdate>();

  auto [download_ctx, cancel] = base::Context::WithTimeout(ctx, kDownloadTimeout);
  // Calls the timeout's cancel on every return path, which releases the derived context.
  struct Cancel {
    std::function<void()>& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp replaces the trailing XXXXXX in place, so staging ends up holding the path of the
  // created folder.
  std::string staging = (tmp / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(staging.data()))
    return base::Errorf("failed to create staging dir: %w", platform::MakeFileError("mkdtemp", staging, errno));
  bool keep = false;
  // Deletes the staging folder on every early return; keep is set only once unpacking succeeds,
  // which hands the folder over to the PreparedUpdate.
  struct RemoveStaging {
    const std::string& dir;
    bool& keep;
    ~RemoveStaging() {
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
    }
  } remove_staging{staging, keep};

  const std::string archive = staging + "/update.zip";
  if (base::Error err = Download(download_ctx, address, archive, progress, limits.download))
    return base::Errorf("failed to download update: %w", err);
  const std::string payload = staging + "/payload";
  if (::mkdir(payload.c_str(), 0755) != 0)
    return base::Errorf("failed to create payload dir: %w", platform::MakeFileError("mkdir", payload, errno));
  auto key = ReleaseKey();
  if (!key) return base::Errorf("failed to unzip update: %w", key.error());
  // The archive is unpacked using the release key and an expectation built from the product name
  // and both versions.
  auto manifest = UnpackRelease(archive, payload, ReleaseExpectation{cfg.ProductName, remote, localVersion}, *key, progress, limits);
  if (!manifest) return base::Errorf("failed to unzip update: %w", manifest.error());
  keep = true;
  return std::optional<PreparedUpdate>(PreparedUpdate{localVersion, remote, address, payload, cfg.ProductName, std::move(*manifest)});
}

base::Result<std::string> FindNewExecutable(const std::string& payload, const std::string& preferred) {
  if (std::string found = ExecutableIn(payload, preferred); !found.empty()) return found;
  std::vector<std::string> subdirs;
  std::error_code ec;
  // Only the direct subfolders are searched, one level deep and in sorted order, after the
  // payload's top level.
  for (fs::directory_iterator it(payload, ec), end; !ec && it != end; it.increment(ec))
    if (fs::is_directory(fs::symlink_status(it->path(), ec))) subdirs.push_back(it->path().filename());
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& d : subdirs)
    if (std::string found = ExecutableIn(fs::path(payload) / d, preferred); !found.empty()) return found;
  return base::errors::New("no executable found in update payload");
}

std::string ReplacementScript(const ReplacementPlan& plan, const std::string& scriptPath) {
  std::string s = "#!/bin/sh\n# Replaces the installed program once it has ended, then starts the new version.\n";
  auto set = [&](std::string_view name, std::string_view value) {
    s += std::string(name) + "=" + platform::ShellQuote(value) + "\n";
  };
  set("SRC", plan.src);
  set("APP_NAME", plan.appName);
  set("EXE_NAME", plan.exeName);
  set("TEMP_DIR", plan.tempDir);
  set("DEST", plan.dest);
  set("EXE", plan.dest + "/" + plan.exeName);
  set("OLD_EXE", plan.runningExe);
  set("LINK", plan.link);
  set("LINK_ENTRY", plan.linkEntry);
  set("SCRIPT", scriptPath);
  s += "RETRY_S=0.5\n";
  s += "set --";
  // set -- makes the successor arguments the script's positional parameters, which reach the new
  // executable as "$@".
  for (const auto& a : plan.args) s += " " + platform::ShellQuote(a);
  // The script also waits on the old executable path, because the running program need not be the
  // installed one. Before copying, it removes the other executables in the install folder. It
  // writes the launcher to a .new file and then moves it, so the launcher is replaced in one step.
  s += R"SH(

# Whether a process still runs from the installed or the replaced executable (same file).
running() {
  for p in /proc/[0-9]*; do
    if [ "$p/exe" -ef "$EXE" ] || [ "$p/exe" -ef "$OLD_EXE" ]; then return 0; fi
  done
  return 1
}
while running; do sleep "$RETRY_S"; done

mkdir -p -- "$DEST"
# Executables of earlier names go.
for f in "$DEST"/*; do
  [ -f "$f" ] && [ ! -L "$f" ] && [ -x "$f" ] || continue
  [ "${f##*/}" = "$EXE_NAME" ] && continue
  rm -f -- "$f"
done
rm -f -- "$EXE"
cp -R -- "$SRC/." "$DEST/"
chmod 755 -- "$EXE"

if [ -n "$LINK" ]; then
  mkdir -p -- "${LINK%/*}"
  cp -- "$LINK_ENTRY" "$LINK.new" && chmod 755 -- "$LINK.new" && mv -f -- "$LINK.new" "$LINK"
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v gio >/dev/null 2>&1; then
    gio set -- "$LINK" metadata::trusted true >/dev/null 2>&1
  fi
fi

"$EXE" "$@" </dev/null &
(sleep 3; rm -rf -- "$TEMP_DIR") </dev/null >/dev/null 2>&1 &
rm -f -- "$SCRIPT"
)SH";
  return s;
}

base::Error LaunchReplacement(const std::optional<PreparedUpdate>& update, const std::vector<std::string>& successorArgs) {
  if (!update || update->StagingDir.empty()) return base::errors::New("prepared update is empty");
  // Until the script runs, every failure takes the staging folder with it.
  const std::string staging = fs::path(update->StagingDir).parent_path().string();
  bool started = false;
  struct RemoveStaging {
    const std::string& dir;
    bool& started;
    ~RemoveStaging() {
      std::error_code ec;
      // The prefix check keeps this cleanup from deleting a folder that Prepare did not create.
      if (!started && fs::path(dir).filename().string().rfind(kStagingPrefix, 0) == 0) fs::remove_all(dir, ec);
    }
  } remove_staging{staging, started};

  auto running = platform::ExecutablePath();
  if (!running) return base::Errorf("cannot locate executable: %w", running.error());
  // What Prepare unpacked, unchanged since.
  if (base::Error err = VerifyPayload(update->Manifest, update->StagingDir)) return err;
  // The running executable's file name is the preferred name, so an executable whose name has not
  // changed is picked first.
  auto exe = FindNewExecutable(update->StagingDir, fs::path(*running).filename());
  if (!exe) return exe.error();
  // An archive may carry the executable without its execute bit; the new version must start.
  std::error_code perm_error;
  fs::permissions(*exe, fs::perms(0755), perm_error);
  if (perm_error) return base::Errorf("chmod %s: %s", *exe, perm_error.message());

  ReplacementPlan plan;
  plan.src = fs::path(*exe).parent_path().string();
  plan.exeName = fs::path(*exe).filename().string();
  // When the update carries no application name, the executable's name without its extension is
  // used.
  plan.appName = !update->AppName.empty() ? update->AppName : fs::path(*exe).stem().string();
  plan.tempDir = staging;
  // The script removes the staging folder and fills the install folder: both must be what they claim.
  if (plan.appName == "." || plan.appName == ".." || plan.appName.find('/') != std::string::npos)
    return base::Errorf("failed to write update script: invalid application name %q", plan.appName);
  if (fs::path(plan.tempDir).filename().string().rfind(kStagingPrefix, 0) != 0)
    return base::Errorf("failed to write update script: %s is not a staging folder", plan.tempDir);
  auto dest = system::InstallDir(plan.appName);
  if (!dest) return base::Errorf("failed to write update script: %w", dest.error());
  plan.dest = *dest;
  plan.runningExe = *running;
  plan.args = successorArgs;
  // With no launcher path, or a desktop entry that fails to render, LINK stays empty and the
  // script skips the launcher.
  if (auto link = system::DesktopShortcutPath(plan.appName)) {
    system::DesktopEntry entry;
    entry.name = plan.appName;
    entry.exec = {plan.dest + "/" + plan.exeName};
    auto text = system::RenderDesktopEntry(entry);
    if (text) {
      plan.link = *link;
      // The entry is written into the staging folder, and the script copies it from there.
      plan.linkEntry = plan.tempDir + "/launcher.desktop";
      if (base::Error err = platform::WriteFileAtomic(plan.linkEntry, *text, 0644))
        return base::Errorf("failed to write update script: %w", err);
    }
  }
  const std::string script = plan.tempDir + "/" + std::string("apply-update.sh");
  if (base::Error err = platform::WriteFileAtomic(script, ReplacementScript(plan, script), 0755))
    return base::Errorf("failed to write update script: %w", err);
  if (auto pid = platform::StartDetached("/bin/sh", {script}); !pid)
    return base::Errorf("failed to start update script: %w", pid.error());
  // From here on the script owns the staging folder and deletes it itself.
  started = true;
  return {};
}

}  // namespace core::updater
