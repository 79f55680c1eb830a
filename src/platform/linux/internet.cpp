/*
 * Guesses whether the machine is online by looking in the kernel's IPv4 and IPv6 route tables,
 * read as text from /proc. It looks for a default route that is up, is not a reject route, and
 * leaves through an interface that is up, running and not loopback. Each table line is split into
 * whitespace-separated fields, and the flags are parsed as hexadecimal. A field that fails to
 * parse throws, and HasInternetConnection turns that into false.
 */
#include "platform/internet.h"

#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {
namespace {

// The route tables of the calling thread's namespace (/proc/self would be the main thread's).
std::ifstream OpenNetFile(const char* name) {
  // Falls back to /proc/self on kernels without /proc/thread-self.
  std::ifstream in(std::string("/proc/thread-self/net/") + name);
  if (!in) in.open(std::string("/proc/self/net/") + name);
  return in;
}

bool InterfaceIsUp(const std::string& name) {
  // A name of IFNAMSIZ characters or more would leave no room for the terminator in ifr_name;
  // loopback "lo" is refused before any socket is opened.
  if (name.empty() || name == "lo" || name.size() >= IFNAMSIZ) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Any datagram socket serves for SIOCGIFFLAGS, so IPv6 is tried when IPv4 sockets are
  // unavailable.
  if (fd < 0) fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  // req was zero-initialised and the name is shorter than IFNAMSIZ, so the copied name stays
  // NUL-terminated.
  std::memcpy(req.ifr_name, name.data(), name.size());
  bool up = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) && (req.ifr_flags & IFF_RUNNING) &&
            !(req.ifr_flags & IFF_LOOPBACK);
  close(fd);
  return up;
}

// A route counts only when it is marked up and is not a reject (unreachable) route.
bool UsableFlags(unsigned long flags) { return (flags & RTF_UP) && !(flags & RTF_REJECT); }

// Iface Destination Gateway Flags RefCnt Use Metric Mask ... (hexadecimal fields)
bool HasIPv4DefaultRoute() {
  auto in = OpenNetFile("route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000") continue;
    // std::stoul throws std::invalid_argument on a non-hex flags field; the catch in
    // HasInternetConnection handles it.
    if (UsableFlags(std::stoul(flags, nullptr, 16)) && InterfaceIsUp(iface)) return true;
  }
  return false;
}

// dest prefixlen src srcprefixlen nexthop metric refcnt use flags iface
bool HasIPv6DefaultRoute() {
  // ipv6_route has no header line, so every line is parsed.
  auto in = OpenNetFile("ipv6_route");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dest, plen, src, splen, nexthop, metric, refcnt, use, flags, iface;
    if (!(fields >> dest >> plen >> src >> splen >> nexthop >> metric >> refcnt >> use >> flags >> iface)) continue;
    // 32 hex zeros is the address :: and prefix length "00" is hex for 0, together the IPv6
    // default route.
    if (dest != std::string(32, '0') || plen != "00") continue;
    if (UsableFlags(std::stoul(flags, nullptr, 16)) && InterfaceIsUp(iface)) return true;
  }
  return false;
}

}  // namespace

bool HasInternetConnection() {
  try {
    // The IPv6 table is read only when no usable IPv4 default route was found.
    return HasIPv4DefaultRoute() || HasIPv6DefaultRoute();
  } catch (const std::exception&) {  // a malformed number field
    return false;
  }
}

}  // namespace platform
