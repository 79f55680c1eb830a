// The headless shell: everything but the window and the tray. The bound object and the page's
// events are served by the loopback bridge; the page can be opened in a browser.
#pragma once

#include "base/error.h"
#include "shell/loopback_bridge.h"
#include "shell/options.h"

namespace shell {

// Starts the bridge on `listen`, calls options.on_startup, prints the page's address once to
// standard output, and serves until SIGINT, SIGTERM or Runtime::Quit; then runs
// options.on_shutdown and returns. Fails only when the bridge cannot start.
base::Error RunHeadless(const Options& options, const ListenAddress& listen, const std::string& token);

}  // namespace shell
