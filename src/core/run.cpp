/*
 * Drives the program's start in a fixed order. Command-line actions that end at once (contract
 * emission, operation listing, uninstall) are tried first. Then a packaged copy may hand over to
 * the installed copy, and the start waits for a predecessor named by --wait-pid. Only after those
 * steps is the shared application object built, along with its shell options, and run either as
 * the loopback bridge with --headless or as the window. ShellOptions ties the shell's call,
 * second-instance, start-up and shutdown handlers to that one application object, and each handler
 * keeps it alive through its shared pointer.
 */
#include "core/run.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/log.h"
#include "base/strconv.h"
#include "core/app.h"
#include "core/operations.h"
#include "core/page_contract.h"
#include "core/run_window.h"
#include "core/system/packaged.h"
#include "core/uninstall.h"
#include "core/version/version.h"
#include "platform/executable.h"
#include "platform/process.h"
#include "platform/process_wait.h"
#include "shell/headless.h"
#include "shell/loopback_bridge.h"

namespace core {

namespace {

bool HasArg(const std::vector<std::string>& args, std::string_view want) {
  return std::find(args.begin(), args.end(), want) != args.end();
}

// The argument after the first `flag` that has one.
std::optional<std::string> ArgValue(const std::vector<std::string>& args, std::string_view flag) {
  // The bound i + 1 < size skips a flag in last place, since it has no value: {"--wait-pid"} alone
  // gives nullopt.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

// --emit-typescript DIR: writes the page's generated contract files under DIR.
int EmitTypeScript(const std::vector<std::string>& args) {
  auto dir = ArgValue(args, "--emit-typescript");
  // A flag without a following folder becomes an error instead of a write. The message goes to
  // standard error and the exit status is 1.
  base::Error err = dir ? WritePageContract(*dir) : base::errors::New("--emit-typescript needs the shared page folder");
  if (!err) return 0;
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}

// A start of the packaged copy runs the user's installed copy instead when that one is of this
// version or newer (with the same arguments, in this process); otherwise this copy goes on, and its
// page installs it over an older copy.
void RunInstalledCopyInstead(const std::string& product, const std::vector<std::string>& args) {
  // Development builds never hand over, so a local build always runs itself.
  if (version::IsDevVersion()) return;
  auto exe = platform::ExecutablePath();
  if (!exe || !system::IsPackagedCopy(*exe)) return;
  // An error here means this copy keeps running; it is only logged.
  auto installed = system::InstalledCopyToRun(product, *exe, version::kAppVersion);
  if (!installed) {
    base::log::Printf("[install] packaged copy %s runs: %v", *exe, installed.error());
    return;
  }
  base::log::Printf("[install] packaged copy %s: starting the installed copy %s", *exe, *installed);
  // When ExecReplace comes back, the replacement did not take over; this copy goes on and the log
  // line records the error.
  base::Error err = platform::ExecReplace(*installed, args);
  base::log::Printf("[install] packaged copy %s runs: %v", *exe, err);
}

}  // namespace

bool HandleCLI(const std::string& product, const std::vector<std::string>& args, UninstallFunc uninstall) {
  if (HasArg(args, "--list-operations")) {
    // Operation names are string_views that need not end in a null byte, hence the printf
    // precision taken from the size.
    for (const auto& op : Operations()) std::printf("%.*s\n", static_cast<int>(op.name.size()), op.name.data());
    std::fflush(stdout);
    return true;
  }
  if (!HasArg(args, "--uninstall")) return false;
  (uninstall ? uninstall : RunUninstall)(product, HasArg(args, "--silent"));
  return true;
}

void WaitForParentExit(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  auto value = ArgValue(args, "--wait-pid");
  if (!value) return;
  // A non-numeric id gives no value and the wait is skipped.
  auto pid = base::Atoi(*value);
  if (!pid) return;
  auto process = platform::ProcessWaiter::Open(*pid);
  if (!process) return;
  auto ended = process->WaitFor(limit);
  // Only a wait that finished with the process still running is logged; a wait that itself failed
  // is silent.
  if (ended && !*ended) base::log::Printf("[startup] timed out waiting for pid %d to exit", *pid);
}

shell::Options ShellOptions(const std::string& product, shell::FileTree files, std::shared_ptr<SharedApp> app) {
  shell::Options o;
  o.title = product;
  o.width = 460;
  o.height = 720;
  o.frameless = true;
  o.resizable = false;
  o.hide_on_close = true;
  o.assets = std::move(files);
  // Every page call goes through CallOperation on the one shared app object captured here.
  o.call = [app](std::string_view method, const base::json::Dom& args) { return CallOperation(*app, method, args); };
  // The single-instance identifier is derived from the product, so each product has its own
  // instance check.
  o.single_instance_id = product + "-desktop-single-instance";
  o.on_second_instance = [app] { app->FocusWindow(); };
  o.on_startup = [app](std::shared_ptr<shell::Runtime> rt) { app->Startup(std::move(rt)); };
  o.on_shutdown = [app] { app->Shutdown(); };
  return o;
}

int Run(const std::string& product, shell::FileTree files, Bytes icon_connected, Bytes icon_disconnected,
        const std::vector<std::string>& args) {
  // A closed pipe on standard output must not end the program (the log file still gets every line).
  ::signal(SIGPIPE, SIG_IGN);

  // --emit-typescript is checked before HandleCLI, so it wins when it is given together with
  // --uninstall or --list-operations.
  if (HasArg(args, "--emit-typescript")) return EmitTypeScript(args);
  if (HandleCLI(product, args)) return 0;
  RunInstalledCopyInstead(product, args);
  // The application object is made only after the predecessor has ended or the limit has passed.
  WaitForParentExit(args);

  auto app = NewSharedApp(product);
  shell::Options options = ShellOptions(product, std::move(files), app);

  base::Error err;
  if (HasArg(args, "--headless")) {
    std::string listen = ArgValue(args, "--bridge-listen").value_or("127.0.0.1:0");
    auto addr = shell::ParseListenAddress(listen);
    auto token = shell::BridgeToken();
    // The result is the first failure among address parsing, token creation and the headless run
    // itself.
    err = !addr ? addr.error() : !token ? token.error() : shell::RunHeadless(options, *addr, *token);
  } else {
    err = RunWindow(product, options, app, icon_connected, icon_disconnected, args);
  }
  if (err) {
    // Any error from either shell run is logged and turned into exit status 1.
    base::log::Printf("%v", err);
    return 1;
  }
  return 0;
}

}  // namespace core
