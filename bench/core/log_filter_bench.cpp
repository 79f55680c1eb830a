// The log line filter under the load it exists for: a configuration with a split-routing list
// makes the device log one "UAPI: Adding allowedip" line per prefix, thousands at once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/logger/line_filter.h"

namespace {

class Discard : public core::logger::Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    bytes += p.size();
    return p.size();
  }
  size_t bytes = 0;
};

std::vector<std::string> Entries(int dropped_percent) {
  std::vector<std::string> out;
  for (int i = 0; i < 10000; ++i) {
    if (i % 100 < dropped_percent)
      out.push_back("2025/03/07 09:15:02 [app] peer(abcd…wxyz) - UAPI: Adding allowedip 10." + std::to_string(i % 256) +
                    ".0.0/16\n");
    else
      out.push_back("2025/03/07 09:15:02 [app] [watcher] config unchanged, next check in 12h0m0s\n");
  }
  return out;
}

void BM_LineFilter(benchmark::State& state) {
  auto entries = Entries(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (const auto& e : entries) bytes += e.size();
  auto sink = std::make_shared<Discard>();
  core::logger::LineFilter filter(sink, core::logger::DropList());
  for (auto _ : state)
    for (const auto& e : entries) filter.Write(e);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(entries.size()) * state.iterations());
  state.counters["passed_bytes"] = static_cast<double>(sink->bytes);
}
BENCHMARK(BM_LineFilter)->Arg(0)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
