// Bound operations of self-install and updates: StartInstallIfNeeded runs the installation on a
// background task and ends the program once the installed copy is started; ApplyUpdate and
// ApplyRequiredUpdate download, check and hand over the announced version.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "core/app.h"
#include "core/system/install.h"
#include "core/updater/apply.h"
#include "core/version/version.h"
#include "platform/process.h"

namespace core {

namespace {

// Ends the process with code 0 after `delay`, on a task of its own, without any orderly shutdown.
void ExitAfter(std::chrono::milliseconds delay) {
  // Detached so the caller returns at once. _exit skips destructors, atexit handlers and stdio
  // flushing, so no shutdown code runs.
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    ::_exit(0);
  }).detach();
}

}  // namespace

std::vector<std::string> SuccessorModeArgs() {
  std::vector<std::string> args = platform::OwnArguments(), out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--headless" || args[i] == "--automation") out.push_back(args[i]);
    else if (args[i] == "--bridge-listen" && i + 1 < args.size()) {
      out.push_back(args[i]);
      out.push_back(args[++i]);
    }
  }
  return out;
}

bool SharedApp::StartInstallIfNeeded() {
  // Development builds and copies already in the application data folder never install; false
  // tells the caller to go on normally.
  if (version::IsDevVersion() || system::IsInstalledInAppData(product_name_)) return false;
  // exchange makes any call made during an install return true without starting a second task.
  if (installing_.exchange(true)) return true;
  std::thread([this] { RunInstall(); }).detach();
  return true;
}

void SharedApp::RunInstall() {
  base::log::Printf("[install] self-install product=%s version=%s", product_name_, version::kAppVersion);
  auto report = [this](std::string_view stage, double percent) {
    base::log::Printf("[install] progress: stage=%s percent=%.0f", stage, percent);
    EmitEvent("update_progress", std::string(stage), percent);
  };
  auto fail = [this](const base::Error& err) {
    // Clearing the flag lets a later call start the install again.
    installing_.store(false);
    EmitEvent("install_error", err.message());
  };

  // A copy, so the product name set for the installer leaves the app's own configuration
  // unchanged.
  config::AppConfig cfg = app_config_;
  cfg.ProductName = product_name_;
  auto installed = system::SelfInstall(report, cfg);
  if (!installed) {
    base::log::Printf("[install] self-install failed: %v", installed.error());
    fail(installed.error());
    return;
  }
  report("finalize", 30);
  std::string dir = std::filesystem::path(*installed).parent_path().string();
  // Failures to register the uninstall entry or to create the shortcut are only logged, and the
  // install still goes on to start the new copy.
  if (base::Error err = system::RegisterUninstall(product_name_, version::kAppVersion, dir, *installed))
    base::log::Printf("[install] ARP register failed: %v", err);
  report("finalize", 60);
  if (base::Error err = system::CreateDesktopShortcut(product_name_, *installed))
    base::log::Printf("[install] shortcut failed: %v", err);
  report("finalize", 100);

  // The new copy first waits for this process id to end, and then gets the mode arguments.
  std::vector<std::string> args = {"--wait-pid", std::to_string(::getpid())};
  for (auto& a : SuccessorModeArgs()) args.push_back(std::move(a));
  if (auto started = platform::StartDetached(*installed, args); !started) {
    base::log::Printf("[install] launch installed copy failed: %v", started.error());
    fail(started.error());
    return;
  }
  base::log::Printf("[install] installed copy launched, exiting");
  // The exit runs 500 ms later on its own task, so RunInstall returns first.
  ExitAfter(std::chrono::milliseconds(500));
}

base::Result<std::string> SharedApp::RunUpdate(const std::string& remoteVersion, const std::string& specificURL) {
  // An explicit URL wins. A blank or whitespace-only one falls back to the configured download
  // URL.
  std::string url(base::TrimSpace(specificURL));
  if (url.empty()) url = std::string(base::TrimSpace(app_config_.UpdateInfo.DownloadURL));

  // Download and check are bounded to 180 seconds together, and the guard calls cancel on every
  // return path.
  auto [ctx, cancel] = base::Context::WithTimeout(context(), std::chrono::seconds(180));
  struct Cancel {
    std::function<void()>& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  auto report = [this](std::string_view stage, double percent) { EmitEvent("update_progress", std::string(stage), percent); };
  config::AppConfig cfg = app_config_;
  cfg.ProductName = product_name_;
  auto prepared = updater::Prepare(ctx, remoteVersion, url, report, cfg);
  if (!prepared) return prepared.error();
  // Success with nothing prepared means no update applies: an empty version is returned and the
  // program keeps running.
  if (!*prepared) return std::string();
  EmitEvent("update_progress", std::string("apply"), 100.0);
  // The replacement gets only the mode arguments. If launching fails, the program keeps running
  // and the error is returned.
  if (base::Error err = updater::LaunchReplacement(*prepared, SuccessorModeArgs())) return err;
  ExitAfter(std::chrono::seconds(1));
  // The version is returned before the exit, which comes one second later.
  return (*prepared)->RemoteVersion;
}

base::Result<std::string> SharedApp::ApplyUpdate() {
  return RunUpdate(app_config_.UpdateInfo.AvailableVersion, app_config_.UpdateInfo.AvailableDownloadURL);
}

base::Result<std::string> SharedApp::ApplyRequiredUpdate() {
  return RunUpdate(app_config_.UpdateInfo.RequiredVersion, app_config_.UpdateInfo.RequiredDownloadURL);
}

}  // namespace core
