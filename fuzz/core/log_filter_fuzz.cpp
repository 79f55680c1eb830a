// Arbitrary bytes through the log line filter, in chunks cut where the input says: every line
// passed on is one whole line without a dropped fragment, and nothing else is lost.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/logger/line_filter.h"

namespace {

class Collect : public core::logger::Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    if (p.empty() || p.back() != '\n' || p.find('\n') != p.size() - 1) __builtin_trap();
    for (const auto& d : core::logger::DropList())
      if (p.find(d) != std::string_view::npos) __builtin_trap();
    out.append(p);
    return p.size();
  }
  std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the chunk length.
  size_t chunk = data[0] % 17 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto sink = std::make_shared<Collect>();
  core::logger::LineFilter filter(sink, core::logger::DropList());
  for (size_t i = 0; i < in.size(); i += chunk) {
    auto n = filter.WriteBytes(in.substr(i, chunk));
    if (!n || *n != std::min(chunk, in.size() - i)) __builtin_trap();
  }
  // Every complete line that has no dropped fragment came out, in order.
  std::string want;
  size_t start = 0;
  for (size_t nl = in.find('\n'); nl != std::string_view::npos; start = nl + 1, nl = in.find('\n', start)) {
    std::string_view line = in.substr(start, nl + 1 - start);
    bool drop = false;
    for (const auto& d : core::logger::DropList()) drop |= line.find(d) != std::string_view::npos;
    if (!drop) want.append(line);
  }
  if (sink->out != want) __builtin_trap();
  return 0;
}
