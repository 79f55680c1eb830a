// The program's start: command line, the wait for a predecessor, the application object and the
// shell run.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/file_tree.h"
#include "shell/options.h"

namespace core {

class SharedApp;

using Bytes = std::span<const unsigned char>;

inline constexpr auto kWaitPidLimit = std::chrono::seconds(10);

// Runs product `product` with the command-line arguments `args` (without the program name):
// a command-line action, or the shell (the window, or with --headless the loopback bridge) until
// the program quits. Answers the process exit status.
//
//   --uninstall [--silent]     uninstall and exit
//   --wait-pid PID             first wait (at most 10 s) for process PID to end
//   --list-operations          print the bound operations' names, one per line, and exit
//   --emit-typescript DIR      write the page's generated contract (bridge/operations.ts,
//                              types/records.ts) under the shared page folder DIR, and exit
//   --headless                 no window and no tray; the page is served by the loopback bridge
//   --bridge-listen HOST:PORT  the bridge's loopback address (default 127.0.0.1:0, a free port)
//   --automation               the window may be driven by WebKitWebDriver (end-to-end tests)
int Run(const std::string& product, shell::FileTree files, Bytes icon_connected, Bytes icon_disconnected,
        const std::vector<std::string>& args);

// The uninstall that "--uninstall" runs (RunUninstall; tests put a recorder in its place).
using UninstallFunc = void (*)(const std::string& product, bool silent);

// Carries out a command-line action; true when one ran and the program should end.
bool HandleCLI(const std::string& product, const std::vector<std::string>& args, UninstallFunc uninstall = nullptr);

// Waits for the process named by "--wait-pid" to end, at most `limit`. A missing or non-numeric
// id, or a process that cannot be opened, returns at once.
void WaitForParentExit(const std::vector<std::string>& args, std::chrono::milliseconds limit = kWaitPidLimit);

// The shell options of `product`: window settings, the page, the bound object and the handlers.
shell::Options ShellOptions(const std::string& product, shell::FileTree files, std::shared_ptr<SharedApp> app);

}  // namespace core
