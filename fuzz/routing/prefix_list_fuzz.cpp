// ParsePrefixList over arbitrary bodies: never crashes, answers masked IPv4 prefixes, and a parsed
// list written back as text parses to the same list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "routing/routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto list = routing::ParsePrefixList(body);
  if (!list) {
    if (list.error().message().empty()) __builtin_trap();
    return 0;
  }
  std::string text;
  for (const routing::Ipv4Prefix& p : *list) {
    if (p.bits < 0 || p.bits > 32 || !(p == p.Masked())) __builtin_trap();
    text += p.String() + "\n";
  }
  if (list->empty()) return 0;
  auto again = routing::ParsePrefixList(text);
  if (!again || *again != *list) __builtin_trap();
  return 0;
}
