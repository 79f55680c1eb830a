// Reads arbitrary bytes as a tunnel configuration in an unknown encoding; what parses must convert
// to device text (names resolve to a fixed address here) and give an adapter identity.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "conf/adapter_id.h"
#include "conf/parser.h"
#include "conf/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = conf::FromWgQuickWithUnknownEncoding(text, "fuzz-tunnel");
  if (!parsed.ok()) {
    if (parsed.error().message().empty()) __builtin_trap();
    return 0;
  }
  conf::Config c = *parsed;
  conf::DeduplicateNetworkEntries(c);
  conf::ResolverEnv env;
  env.lookup = [](const std::string&) { return conf::LookupResult{conf::LookupResult::Kind::kOk, "192.0.2.1", {}}; };
  env.sleep = [](std::chrono::seconds) {};
  auto uapi = conf::ToUapi(c, env);
  if (!uapi.ok()) __builtin_trap();
  // One key=value pair per line, every line ended.
  std::string_view rest = *uapi;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos || rest.substr(0, nl).find('=') == std::string_view::npos) __builtin_trap();
    rest.remove_prefix(nl + 1);
  }
  (void)conf::DeterministicGUID(c);
  return 0;
}
