// The version note reader over arbitrary bytes taken as an executable's file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/executable_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  auto read = [&](uint64_t offset, size_t length) -> base::Result<std::string> {
    if (offset >= file.size()) return std::string();
    return std::string(file.substr(static_cast<size_t>(offset), length));
  };
  (void)platform::ParseVersionNote(read);
  return 0;
}
