#include "shell/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace shell::gtk {

void Post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool RunSync(const std::function<void()>& fn, std::chrono::milliseconds limit) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return true;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
  };
  auto state = std::make_shared<Done>();
  // The task holds the lock while it runs: a caller whose wait ends meanwhile blocks until it is
  // done, and a caller that gave up before it started makes it skip `fn` (whose captures are gone).
  Post([state, fn] {
    std::lock_guard l(state->mu);
    if (state->abandoned) return;
    fn();
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock l(state->mu);
  if (state->cv.wait_for(l, limit, [&] { return state->done; })) return true;
  state->abandoned = true;
  return false;
}

}  // namespace shell::gtk
