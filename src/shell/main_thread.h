// Work handed to the GTK main loop (the default main context) from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace shell::gtk {

// Queues `fn` to run on the main loop; never runs it inline, so calls keep their order.
void Post(std::function<void()> fn);

// Runs `fn` on the main loop and waits for it, at most `limit`; runs it inline on the main thread.
// False when it did not run in time (the main loop is not running).
bool RunSync(const std::function<void()>& fn, std::chrono::milliseconds limit);

}  // namespace shell::gtk
