// The window run of the program: the tray made before the shell starts, started by the start-up
// handler once Startup has returned, stopped by the shutdown handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/run.h"
#include "shell/options.h"

namespace core {

// Runs the window shell with `options` (from ShellOptions) plus the tray. The command-line flag
// "--automation" lets WebKitWebDriver drive the window. Answers the shell's start-up failure (no
// display); an empty error after a quit or after handing over to a running copy.
base::Error RunWindow(const std::string& product, shell::Options options, std::shared_ptr<SharedApp> app,
                      Bytes icon_connected, Bytes icon_disconnected, const std::vector<std::string>& args);

}  // namespace core
