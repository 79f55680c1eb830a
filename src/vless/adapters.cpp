/*
 * Builds the adapter operations from the tundev functions, adapting each to the AdapterOps field
 * it fills. ensure_ready turns the extraction result into a plain error, empty on success; the
 * other fields forward their arguments unchanged.
 */
#include "base/format.h"
#include "tundev/tundev.h"
#include "vless/manager.h"

namespace vless {

AdapterOps SystemAdapterOps() {
  return AdapterOps{
      .ensure_ready =
          [] {
            auto r = tundev::EnsureExtracted();
            return r ? base::Error() : r.error();
          },
      .index_of = [](const std::string& name) { return tundev::LookupInterface(name); },
      .cleanup_stale = [](const base::Context& ctx, const std::string& name) { tundev::CleanupStaleAdapters(ctx, name); },
      .wait_removal = [](const base::Context& ctx, const std::string& name,
                         std::chrono::milliseconds timeout) { tundev::WaitForAdapterRemoval(ctx, name, timeout); },
      .wait_gone = [](const base::Context& ctx, const std::string& name, std::chrono::milliseconds timeout) {
        return tundev::WaitForInterfaceGone(ctx, name, timeout);
      },
  };
}

}  // namespace vless
