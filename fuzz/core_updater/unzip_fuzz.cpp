// Reads arbitrary bytes as an update archive the way the updater does (entry count and names,
// the manifest read whole and parsed) and then unpacks what that manifest lists, skipping only
// the signature check: never a crash, and nothing written outside the target folder whatever the
// entries' and the manifest's names, kinds and sizes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/updater/archive.h"
#include "core/updater/manifest.h"

namespace fs = std::filesystem;

namespace {

// The run's folder (in memory where /dev/shm exists), removed when the process ends; the input is
// handed to the archive reader through an in-memory file, so nothing is written to disk per input.
struct Workspace {
  fs::path root;
  int input = -1;
  std::string input_path;
  Workspace() {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string t = (base / "unzip-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    root = t;
    input = ::memfd_create("unzip-fuzz-input", MFD_CLOEXEC);
    if (input < 0) std::abort();
    input_path = "/proc/self/fd/" + std::to_string(input);
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
    ::close(input);
  }
  bool SetInput(const uint8_t* data, size_t size) {
    if (::ftruncate(input, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(input, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace ws;
  const fs::path root = ws.root, box = root / "box", dest = box / "payload";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directories(dest);
  if (!ws.SetInput(data, size)) std::abort();
  // Small limits, so that a fuzzed archive cannot fill the disk either.
  const core::updater::UpdateLimits limits{.download = 1 << 20, .unpacked = 1 << 20, .entries = 64, .manifest = 64 << 10};
  auto archive = core::updater::ReleaseArchive::Open(ws.input_path, limits);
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
    if (e.path() != box) __builtin_trap();
  fs::remove_all(box, ec);
  return 0;
}
