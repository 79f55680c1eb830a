// Decodes arbitrary text as an access key: base64, the four-byte rule, zlib and JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/vpnkey/vpnkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = core::vpnkey::Decode(text);
  if (key.ok() && key->APIKey.empty()) __builtin_trap();  // a decoded key always names its subscription
  if (!key.ok() && key.error().message().empty()) __builtin_trap();
  return 0;
}
