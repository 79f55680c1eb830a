// The proxy core's configuration reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vless/core/config.h"
#include "vless/prepare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vless::core::ParseConfig(text);
  (void)vless::PrepareMihomoConfig(text, "fuzz-vless");
  return 0;
}
