// The helper's command reader (and the program's event reader) on arbitrary frames: the input is
// cut into frames, each preceded by a two-byte length. They refuse or read, never crash; a request
// never carries more configuration than the limit, and an event read back encodes to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnelhelper/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnelhelper;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CommandReader reader;
  while (in.size() >= 2) {
    size_t len = static_cast<uint8_t>(in[0]) | static_cast<size_t>(static_cast<uint8_t>(in[1])) << 8;
    in.remove_prefix(2);
    std::string_view frame = in.substr(0, len);
    in.remove_prefix(frame.size());
    auto req = reader.Feed(frame);
    if (req.ok() && *req) {
      const Request& r = **req;
      if (r.config.size() > kMaxConfig) std::abort();
      if (r.kind == CommandKind::kStartAwg && !TunnelNameAllowed(r.tunnel_name)) std::abort();
    }
    auto ev = ParseEvent(frame);
    if (ev.ok() && ev->kind != EventKind::kExit && ev->kind != EventKind::kAdapter && ev->kind != EventKind::kStatus &&
        EncodeEvent(*ev) != frame)
      std::abort();
  }
  return 0;
}
