// The window shell: a GTK 3 window hosting a WebKitGTK web view that shows the embedded page.
//
// The page is served from memory under app://main/ with a content security policy that admits
// only the embedded files. Its calls arrive through the script message handler "brenvo" as
// {id, method, args}; bound operations run on worker threads (several at once) and are answered
// {"result": value} or {"error": "text"} (as JSON text) through the message's reply; methods named
// "runtime.*" are window-runtime calls handled on the main loop. Events reach the page by
// window.__brenvoEmit(name, ...args), always from the main loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/options.h"

namespace shell {

struct WindowSettings {
  // The page's local storage and the web view's caches live under DATA_DIR/webview.
  std::string data_dir;
  // Folder of the single-instance lock and socket; empty: the user's runtime folder.
  std::string runtime_dir;
  // Lets WebKitWebDriver drive the window (command-line flag --automation); off by default.
  bool automation = false;
  // Window colour shown until the page paints (#rrggbb).
  std::string background = "#ffffff";
};

// Runs the window until Quit: takes the single-instance lock (or hands over to the running copy
// and returns), opens the window, calls options.on_startup on a thread of its own (bound
// operations wait until it has returned), and on quit calls options.on_shutdown. Answers an error
// only when the shell cannot start (no display, no lock folder).
base::Error RunWindow(const Options& options, const WindowSettings& settings);

// The file of the embedded page that an address asks for: app://main/PATH with PATH
// percent-decoded, "index.html" for the root; none for another scheme or host, or a malformed
// address.
std::optional<std::string> PagePathFor(std::string_view uri);

// Addresses the page may open in the default browser: http, https and mailto.
bool IsBrowserURLAllowed(std::string_view url);

// The content security policy of the embedded page.
extern const char kContentSecurityPolicy[];

}  // namespace shell
