// Brenvo: the entry point hands the product identifier, the page and the tray icons to the core.
#include <string>
#include <vector>

#include "core/run.h"
#include "embedded.h"

namespace {

core::Bytes Icon(const char* name) {
  for (const auto& f : IconFiles())
    if (std::string(f.path) == name) return {f.data, f.size};
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return core::Run("brenvoapp", shell::FileTree(PageFiles()), Icon("icon-connected.ico"), Icon("icon-disconnected.ico"),
                   args);
}
