// RewriteAllowedIPs over arbitrary configuration texts: never crashes, fails only with its two
// messages, ends every output with LF, and rewriting its own output changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "routing/routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool ipv6 = data[0] & 1;
  int per_line = static_cast<int>(data[0] >> 1) - 8;  // includes 0 and negative counts (200)
  static const std::vector<routing::Ipv4Prefix> space = routing::Complement({});
  std::vector<routing::Ipv4Prefix> allowed(space.begin(), space.begin() + 1 + data[1] % space.size());
  std::string_view config(reinterpret_cast<const char*>(data + 2), size - 2);

  auto out = routing::RewriteAllowedIPs(config, allowed, ipv6, per_line);
  if (!out) {
    if (out.error().message() != "no [Peer] section found in config") __builtin_trap();
    return 0;
  }
  if (out->empty() || out->back() != '\n') __builtin_trap();
  auto again = routing::RewriteAllowedIPs(*out, allowed, ipv6, per_line);
  if (!again || *again != *out) __builtin_trap();
  return 0;
}
