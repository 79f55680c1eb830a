#include "tunnelservice/interface_watcher.h"

namespace tunnelservice {

struct InterfaceWatcher::Impl {
  Journal* journal = nullptr;
};

base::Result<std::unique_ptr<InterfaceWatcher>> WatchInterface(Journal* journal) {
  return std::unique_ptr<InterfaceWatcher>(new InterfaceWatcher(journal));
}

InterfaceWatcher::InterfaceWatcher(Journal* journal) : impl_(std::make_unique<Impl>()) { impl_->journal = journal; }
InterfaceWatcher::~InterfaceWatcher() { Destroy(); }
void InterfaceWatcher::Configure(device::SocketBinder*, const conf::Config&, Adapter) {}
void InterfaceWatcher::Destroy() {}
std::optional<WatcherError> InterfaceWatcher::PollError() { return std::nullopt; }
std::optional<WatcherError> InterfaceWatcher::WaitError(std::chrono::milliseconds) { return std::nullopt; }
int InterfaceWatcher::ErrorEventFd() const { return -1; }

bool HasDefaultRoute(int, const std::vector<conf::Peer>&) { return false; }

}  // namespace tunnelservice
