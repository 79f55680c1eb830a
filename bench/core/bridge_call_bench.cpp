// Round trips of the loopback bridge: one POST /call per iteration on a kept-alive connection,
// answered by a handler that does nothing, so the figure is the bridge's own cost.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include "shell/loopback_bridge.h"

namespace {

void BM_BridgeCall(benchmark::State& state) {
  shell::LoopbackBridge bridge(
      [](std::string_view, const base::json::Dom&) -> base::Result<std::string> { return std::string(R"("1.1.0.75")"); },
      shell::FileTree(), "bench");
  if (bridge.Start(shell::ListenAddress{"127.0.0.1", 0})) {
    state.SkipWithError("cannot listen");
    return;
  }
  httplib::Client c("127.0.0.1", bridge.port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);  // as browsers do
  httplib::Headers auth = {{"Authorization", "Bearer bench"}};
  for (auto _ : state) {
    auto r = c.Post("/call", auth, R"({"method":"GetAppVersion","args":[]})", "application/json");
    if (!r || r->status != 200) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BridgeCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
