#include "core/updater/apply.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "core/system/desktop_entry.h"
#include "core/updater/signature.h"
#include "http/client.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/process.h"

namespace core::updater {

namespace fs = std::filesystem;

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(120);
constexpr size_t kChunk = 65536;
constexpr std::string_view kDevSuffix = "-dev";

std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

base::Error ExtractEntry(zip_t* archive, zip_uint64_t index, const std::string& dest) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
    return base::Errorf("read entry %d: %s", static_cast<int64_t>(index), zip_strerror(archive));
  std::string name = st.name;
  const std::string root = platform::CleanPath(dest);
  const std::string target = platform::CleanPath(fs::path(root) / name);
  if (target.compare(0, root.size() + 1, root + "/") != 0) return base::Errorf("illegal file path: %s", target);

  // Unix attributes say what the entry is; links and special files are never unpacked.
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  mode_t mode = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
    mode = static_cast<mode_t>(attributes >> 16);
  const bool is_dir = !name.empty() && name.back() == '/';
  if (mode != 0 && !S_ISREG(mode) && !(is_dir && S_ISDIR(mode))) return base::Errorf("illegal file path: %s", target);

  if (is_dir) return platform::MakeDirs(target, 0755);
  if (base::Error err = platform::MakeDirs(fs::path(target).parent_path().string(), 0755)) return err;
  zip_file_t* in = zip_fopen_index(archive, index, 0);
  if (!in) return base::Errorf("open entry %s: %s", name, zip_strerror(archive));
  struct CloseEntry {
    zip_file_t* f;
    ~CloseEntry() { zip_fclose(f); }
  } close_entry{in};
  const mode_t perm = (mode & 0777) ? (mode & 0777) : 0644;
  auto out = platform::OutputFile::Create(target, perm, platform::Links::kRefuse);
  if (!out) return out.error();
  (void)(*out)->SetMode(perm);
  std::vector<char> buf(kChunk);
  for (;;) {
    zip_int64_t n = zip_fread(in, buf.data(), buf.size());
    if (n < 0) return base::Errorf("read entry %s: %s", name, zip_file_strerror(in));
    if (n == 0) break;
    if (auto w = (*out)->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !w) return w.error();
  }
  return (*out)->Close();
}

// The executable in one folder by the rule of FindNewExecutable, or empty.
std::string ExecutableIn(const fs::path& dir, const std::string& preferred) {
  std::error_code ec;
  auto regular = [&](const fs::path& p) { return fs::is_regular_file(fs::symlink_status(p, ec)); };
  if (!preferred.empty() && regular(dir / preferred)) return (dir / preferred).string();
  if (preferred.size() > kDevSuffix.size() &&
      base::EqualFoldASCII(std::string_view(preferred).substr(preferred.size() - kDevSuffix.size()), kDevSuffix)) {
    fs::path plain = dir / preferred.substr(0, preferred.size() - kDevSuffix.size());
    if (regular(plain)) return plain.string();
  }
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (n.size() > kSignatureSuffix.size() && n.compare(n.size() - kSignatureSuffix.size(), kSignatureSuffix.size(), kSignatureSuffix) == 0)
      continue;
    auto status = fs::symlink_status(dir / n, ec);
    if (!ec && fs::is_regular_file(status) && (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none)
      return (dir / n).string();
  }
  return {};
}

}  // namespace

base::Error Download(const base::Context& ctx, const std::string& url, const std::string& target, const ProgressFunc& progress) {
  auto request = http::NewRequest("GET", url);
  if (!request) return request.error();
  std::unique_ptr<platform::OutputFile> file;
  int64_t total = -1, written = 0;
  base::Error status_error;
  request->on_head = [&](const http::Response& head) -> base::Error {
    if (head.status_code != 200) {
      status_error = base::Errorf("download failed with status %d", head.status_code);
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
    if (auto w = file->Write(chunk); !w) return w.error();
    written += static_cast<int64_t>(chunk.size());
    if (progress && total >= 1) progress("download", static_cast<double>(written) / static_cast<double>(total) * 100.0);
    return {};
  };
  auto response = http::DefaultClient()->Do(ctx, *request);
  if (status_error) return status_error;
  if (!response) return response.error();
  if (response->status_code != 200) return base::Errorf("download failed with status %d", response->status_code);
  if (response->body_error) return response->body_error;
  if (!file) return base::Errorf("open %s: no body", target);
  if (base::Error err = file->Close()) return err;
  if (progress) progress("download", 100);
  return {};
}

base::Error Unzip(const std::string& zip, const std::string& dest, const ProgressFunc& progress) {
  int code = 0;
  zip_t* archive = zip_open(zip.c_str(), ZIP_RDONLY, &code);
  if (!archive) return base::Errorf("open %s: %s", zip, ZipErrorText(code));
  struct CloseArchive {
    zip_t* a;
    ~CloseArchive() { zip_discard(a); }
  } close_archive{archive};
  if (progress) progress("extract", 0);
  zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    if (base::Error err = ExtractEntry(archive, static_cast<zip_uint64_t>(i), dest)) return err;
    if (progress) progress("extract", static_cast<double>(i + 1) / static_cast<double>(n) * 100.0);
  }
  if (progress) progress("extract", 100);
  return {};
}

base::Result<std::optional<PreparedUpdate>> Prepare(const base::Context& ctx, std::string_view remoteVersion,
                                                    std::string_view url, const ProgressFunc& progress,
                                                    const config::AppConfig& cfg, std::string_view local) {
  std::string remote(base::TrimSpace(remoteVersion)), address(base::TrimSpace(url));
  if (remote.empty() || address.empty()) return std::optional<PreparedUpdate>();
  std::string localVersion = version::LocalVersion(local);
  if (version::compareVersions(remote, localVersion) != 1) return std::optional<PreparedUpdate>();

  auto [download_ctx, cancel] = base::Context::WithTimeout(ctx, kDownloadTimeout);
  struct Cancel {
    std::function<void()>& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string staging = (tmp / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(staging.data()))
    return base::Errorf("failed to create staging dir: %w", platform::MakeFileError("mkdtemp", staging, errno));
  bool keep = false;
  struct RemoveStaging {
    const std::string& dir;
    bool& keep;
    ~RemoveStaging() {
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
    }
  } remove_staging{staging, keep};

  const std::string archive = staging + "/update.zip";
  if (base::Error err = Download(download_ctx, address, archive, progress)) return base::Errorf("failed to download update: %w", err);
  const std::string payload = staging + "/payload";
  if (::mkdir(payload.c_str(), 0755) != 0)
    return base::Errorf("failed to create payload dir: %w", platform::MakeFileError("mkdir", payload, errno));
  if (base::Error err = Unzip(archive, payload, progress)) return base::Errorf("failed to unzip update: %w", err);
  keep = true;
  return std::optional<PreparedUpdate>(PreparedUpdate{localVersion, remote, address, payload, cfg.ProductName});
}

base::Result<std::string> FindNewExecutable(const std::string& payload, const std::string& preferred) {
  if (std::string found = ExecutableIn(payload, preferred); !found.empty()) return found;
  std::vector<std::string> subdirs;
  std::error_code ec;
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
  for (const auto& a : plan.args) s += " " + platform::ShellQuote(a);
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
      if (!started && fs::path(dir).filename().string().rfind(kStagingPrefix, 0) == 0) fs::remove_all(dir, ec);
    }
  } remove_staging{staging, started};

  auto running = platform::ExecutablePath();
  if (!running) return base::Errorf("cannot locate executable: %w", running.error());
  auto exe = FindNewExecutable(update->StagingDir, fs::path(*running).filename());
  if (!exe) return exe.error();
  if (base::Error err = VerifyRelease(*exe, *exe + std::string(kSignatureSuffix))) return err;

  ReplacementPlan plan;
  plan.src = fs::path(*exe).parent_path().string();
  plan.exeName = fs::path(*exe).filename().string();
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
  if (auto link = system::DesktopShortcutPath(plan.appName)) {
    system::DesktopEntry entry;
    entry.name = plan.appName;
    entry.exec = {plan.dest + "/" + plan.exeName};
    auto text = system::RenderDesktopEntry(entry);
    if (text) {
      plan.link = *link;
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
  started = true;
  return {};
}

}  // namespace core::updater
