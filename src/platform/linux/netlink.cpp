// rtnetlink through libnl-route-3.
#include "platform/netlink.h"

#include <cerrno>

namespace platform::netlink {
namespace {
base::Error Unimplemented() { return base::Error::WithPayload("netlink: not implemented", NetlinkError{ENOSYS}); }
}  // namespace

int ErrnoOf(const base::Error& err) {
  const NetlinkError* e = base::errors::As<NetlinkError>(err);
  return e ? e->err : 0;
}
bool IsNotFound(const base::Error& err) {
  int e = ErrnoOf(err);
  return e == ESRCH || e == ENOENT || e == ENODEV || e == EADDRNOTAVAIL;
}
base::Result<std::vector<Link>> ListLinks() { return Unimplemented(); }
base::Result<Link> GetLink(uint32_t) { return Unimplemented(); }
base::Result<std::optional<Link>> FindLink(std::string_view) { return Unimplemented(); }
base::Result<void> SetLinkAlias(uint32_t, std::string_view) { return Unimplemented(); }
base::Result<void> SetLinkMtu(uint32_t, uint32_t) { return Unimplemented(); }
base::Result<void> SetLinkUp(uint32_t, bool) { return Unimplemented(); }
base::Result<void> DeleteLink(uint32_t) { return Unimplemented(); }
base::Result<void> DisableIpv6AutoConfig(const std::string&) { return Unimplemented(); }
base::Result<std::vector<Address>> ListAddresses(int, uint32_t) { return Unimplemented(); }
base::Result<void> AddAddress(const Address&) { return Unimplemented(); }
base::Result<void> DeleteAddress(const Address&) { return Unimplemented(); }
base::Result<std::vector<Route>> ListRoutes(int, uint32_t) { return Unimplemented(); }
base::Result<void> AddRoute(const Route&) { return Unimplemented(); }
base::Result<void> DeleteRoute(const Route&) { return Unimplemented(); }
base::Result<std::optional<DefaultRoute>> FindDefaultRoute(int, uint32_t) { return Unimplemented(); }
base::Result<std::unique_ptr<Subscription>> Subscribe(unsigned, std::function<void(const Change&)>) { return Unimplemented(); }

}  // namespace platform::netlink
