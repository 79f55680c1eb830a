#include "shell/main_thread.h"

#include <glib.h>

#include <memory>

#include "base/mutex.h"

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
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    bool abandoned GUARDED_BY(mu) = false;
  };
  auto state = std::make_shared<Done>();
  // The task holds the lock while it runs: a caller whose wait ends meanwhile blocks until it is
  // done, and a caller that gave up before it started makes it skip `fn` (whose captures are gone).
  Post([state, fn] {
    base::MutexLock l(state->mu);
    if (state->abandoned) return;
    fn();
    state->done = true;
    state->cv.notify_all();
  });
  Done& d = *state;
  base::MutexLock l(d.mu);
  if (d.cv.wait_for(d.mu, limit, [&]() REQUIRES(d.mu) { return d.done; })) return true;
  d.abandoned = true;
  return false;
}

}  // namespace shell::gtk
