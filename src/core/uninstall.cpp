/*
 * Carries out the uninstall of a product: confirmation, ending the running copies, adapter
 * cleanup, and removal of the shortcut, the registration and the device identifier, then hands the
 * install folder to a detached shell script. RunUninstall drives these steps in that order and
 * ends the process itself on every path. launchUninstallScript checks that the folder to delete
 * sits directly under the roaming application-data folder, then writes the script into a fresh
 * temporary folder. UninstallScript produces a script that waits until no program from that folder
 * runs, deletes the folder, and then deletes its own folder.
 */
#include "core/uninstall.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "awg/manager.h"
#include "base/format.h"
#include "base/log.h"
#include "core/profiles.h"
#include "core/system/install.h"
#include "core/system/system.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tundev/tundev.h"
#include "vless/prepare.h"
#ifdef BRENVO_GUI
#include "shell/dialog.h"
#endif

namespace core {

namespace fs = std::filesystem;

namespace {

// An upper bound for both adapter cleanups together, because they share one context.
constexpr auto kAdapterCleanup = std::chrono::seconds(15);
// How long a running copy gets to take its tunnel down after SIGTERM.
constexpr auto kStopGrace = std::chrono::seconds(5);

// Ends every other process running an executable from `dir`: SIGTERM first, so that a connected
// copy takes its tunnel down through its shutdown handler, then SIGKILL after the grace time.
void StopCopiesIn(const std::string& dir) {
  // The trailing slash stops a sibling folder whose name only starts with the same text from
  // matching: with "/x/App", an executable in "/x/App2" is not stopped.
  const std::string prefix = platform::CleanPath(dir) + "/";
  for (const auto& p : platform::ListProcesses()) {
    // This process is skipped, so it lives on to finish the uninstall.
    if (p.pid == ::getpid() || p.exe.compare(0, prefix.size(), prefix) != 0) continue;
    if (base::Error err = platform::TerminateProcess(p.pid, kStopGrace))
      base::log::Printf("[uninstall] stop pid %d: %v", static_cast<int>(p.pid), err);
  }
}

// The tunnel name of a transport; "awg-tunnel" when the derivation leaves nothing.
std::string TunnelName(std::string name) { return name.empty() ? "awg-tunnel" : name; }

}  // namespace

bool confirmUninstall(const std::string& product) {
  if (product.find('\0') != std::string::npos) return true;
  std::string question = base::Format(NativeStringsFor(product).UninstallPrompt, product);
#ifdef BRENVO_GUI
  return shell::AskYesNo(product, question).value_or(false);
#else
  // Builds without the GUI answer no, so a non-silent uninstall in such a build ends as cancelled.
  return false;
#endif
}

std::string UninstallScript(const std::string& dest, const std::string& tempDir, const std::string& scriptPath) {
  std::string s = "#!/bin/sh\n# Deletes the install folder once no program from it runs any more.\n";
  s += "DEST=" + platform::ShellQuote(dest) + "\n";
  s += "TEMP_DIR=" + platform::ShellQuote(tempDir) + "\n";
  s += "SCRIPT=" + platform::ShellQuote(scriptPath) + "\n";
  s += "RETRY_S=0.5\n";
  s += R"SH(
# Whether a process runs one of the executables in the install folder.
running() {
  for f in "$DEST"/*; do
    [ -f "$f" ] && [ -x "$f" ] || continue
    for p in /proc/[0-9]*; do
      if [ "$p/exe" -ef "$f" ]; then return 0; fi
    done
  done
  return 1
}
while running; do sleep "$RETRY_S"; done

rm -rf -- "$DEST"
(sleep 2; rm -rf -- "$TEMP_DIR") </dev/null >/dev/null 2>&1 &
rm -f -- "$SCRIPT"
)SH";
  return s;
}

base::Error launchUninstallScript(const std::string& product) {
  // The product name becomes a folder below the roaming folder, so a separator or a dot name could
  // point the deletion somewhere else.
  if (product.empty() || product == "." || product == ".." || product.find('/') != std::string::npos)
    return base::Errorf("refusing to remove the install folder of product %q", product);
  auto roaming = platform::RoamingAppDataDir();
  if (!roaming || roaming->empty()) return base::errors::New("APPDATA not set");
  auto dest = system::InstallDir(product);
  if (!dest) return dest.error();
  const std::string root = platform::CleanPath(*roaming);
  // The folder's parent must be the roaming folder itself, and the folder must not be that roaming
  // folder; otherwise the script's rm -rf would reach another tree.
  if (platform::CleanPath(fs::path(*dest).parent_path().string()) != root || platform::CleanPath(*dest) == root)
    return base::Errorf("refusing to remove %s: not an install folder", *dest);

  auto made = platform::MakeTempDir("awg-uninstall-");
  if (!made) return made.error();
  const std::string folder = *made;
  std::error_code ec;
  const std::string script = folder + "/uninstall.sh";
  if (base::Error err = platform::WriteFileAtomic(script, UninstallScript(*dest, folder, script), 0755)) {
    // On failure the temporary folder is removed here, because no script will run to delete it.
    fs::remove_all(folder, ec);
    return err;
  }
  if (auto pid = platform::StartDetached("/bin/sh", {script}); !pid) {
    fs::remove_all(folder, ec);
    return pid.error();
  }
  return {};
}

void RunUninstall(const std::string& product, bool silent) {
  base::log::Printf("[uninstall] start product=%s silent=%v", product, silent);
  if (!silent && !confirmUninstall(product)) {
    base::log::Printf("[uninstall] cancelled by user");
    std::exit(0);
  }

  // The tunnels live inside the running copies: they end first and take their tunnels down.
  auto dest = system::InstallDir(product);
  if (dest && !product.empty()) StopCopiesIn(*dest);
  {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kAdapterCleanup);
    // Each transport derives its own adapter name; when a derivation yields nothing, the name
    // falls back to "awg-tunnel".
    tundev::CleanupStaleAdapters(ctx, TunnelName(awg::sanitizeTunnelName(product)));
    tundev::CleanupStaleAdapters(ctx, TunnelName(vless::SanitizeTunnelName(product)));
    cancel();
  }

  if (auto link = system::DesktopShortcutPath(product)) {
    if (base::Error err = platform::RemoveFile(*link); err && !platform::IsNotExist(err))
      base::log::Printf("[uninstall] remove shortcut: %v", err);
  }
  if (base::Error err = system::UnregisterUninstall(product)) base::log::Printf("[uninstall] arp cleanup: %v", err);
  if (base::Error err = system::RemoveHWIDKey(product)) base::log::Printf("[uninstall] hwid cleanup: %v", err);
  // Only a failure at this step ends the process with code 1; errors in the earlier cleanup steps
  // are logged and the uninstall goes on.
  if (base::Error err = launchUninstallScript(product)) {
    base::log::Printf("[uninstall] launch script: %v", err);
    std::exit(1);
  }
  base::log::Printf("[uninstall] done, terminating");
  // Copies started meanwhile end too; this process ends last.
  if (dest) StopCopiesIn(*dest);
  std::exit(0);
}

}  // namespace core
