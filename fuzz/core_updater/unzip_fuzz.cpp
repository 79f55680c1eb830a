// Unpacks arbitrary bytes as an update archive: never a crash, and nothing written outside the
// target folder whatever the entries' names and kinds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/updater/apply.h"
#include "platform/files.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path root = [] {
    std::string t = (fs::temp_directory_path() / "unzip-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    return fs::path(t);
  }();
  const fs::path box = root / "box", dest = box / "payload", zip = root / "in.zip";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directories(dest);
  if (platform::WriteFileAtomic(zip, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  base::Error err = core::updater::Unzip(zip, dest, nullptr);
  if (err && err.message().empty()) __builtin_trap();
  // Only the payload folder may have appeared in the box, and nothing beside the box.
  for (const auto& e : fs::directory_iterator(box))
    if (e.path() != dest) __builtin_trap();
  for (const auto& e : fs::directory_iterator(root))
    if (e.path() != box && e.path() != zip) __builtin_trap();
  fs::remove_all(box, ec);
  return 0;
}
