// Reads arbitrary bytes as an update archive the way the updater does (entry count and names,
// the manifest read whole and parsed) and then unpacks what that manifest lists, skipping only
// the signature check: never a crash, and nothing written outside the target folder whatever the
// entries' and the manifest's names, kinds and sizes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/updater/archive.h"
#include "core/updater/manifest.h"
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
  // Small limits, so that a fuzzed archive cannot fill the disk either.
  const core::updater::UpdateLimits limits{.download = 1 << 20, .unpacked = 1 << 20, .entries = 64, .manifest = 64 << 10};
  auto archive = core::updater::ReleaseArchive::Open(zip, limits);
  if (archive) {
    auto text = (*archive)->ReadEntry(core::updater::kManifestName, limits.manifest);
    if (text) {
      auto manifest = core::updater::ParseManifest(*text, limits);
      if (manifest) {
        base::Error err = (*archive)->Extract(*manifest, dest, nullptr);
        if (!err && core::updater::VerifyPayload(*manifest, dest)) __builtin_trap();  // unpacked is what is listed
      }
    }
  }
  // Only the payload folder may have appeared in the box, and nothing beside the box.
  for (const auto& e : fs::directory_iterator(box))
    if (e.path() != dest) __builtin_trap();
  for (const auto& e : fs::directory_iterator(root))
    if (e.path() != box && e.path() != zip) __builtin_trap();
  fs::remove_all(box, ec);
  return 0;
}
