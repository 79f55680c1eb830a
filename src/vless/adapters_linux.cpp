// Adapter operations on Linux: the proxy core's TUN devices are not persistent, so an adapter
// goes away with the descriptor that made it (also when the process dies); clean-up is waiting.
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/strings.h"
#include "platform/files.h"
#include "vless/manager.h"

namespace vless {
namespace {

uint32_t IndexOf(const std::string& name) {
  if (name.size() < IFNAMSIZ)
    if (uint32_t index = if_nametoindex(name.c_str())) return index;
  // The full name is kept as the interface alias when the kernel name had to be shorter.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    std::ifstream alias(entry.path() / "ifalias");
    std::string text;
    if (std::getline(alias, text) && base::TrimSpace(text) == name)
      if (uint32_t index = if_nametoindex(entry.path().filename().c_str())) return index;
  }
  return 0;
}

bool WaitGone(const base::Context& ctx, const std::string& name, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (IndexOf(name) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (ctx.WaitFor(std::chrono::milliseconds(50))) return IndexOf(name) == 0;
  }
  return true;
}

}  // namespace

AdapterOps SystemAdapterOps() {
  return AdapterOps{
      .ensure_ready =
          [] {
            int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            if (fd < 0) return platform::MakeFileError("open", "/dev/net/tun", errno);
            close(fd);
            return base::Error();
          },
      .index_of = IndexOf,
      .cleanup_stale = [](const base::Context& ctx, const std::string& name) {
        if (!WaitGone(ctx, name, std::chrono::seconds(5))) return base::Errorf("adapter %q is still present", name);
        return base::Error();
      },
      .wait_gone = WaitGone,
  };
}

}  // namespace vless
