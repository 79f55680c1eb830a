/*
 * Resolves endpoint host names through getaddrinfo and reads the boot-time clock. SystemLookup
 * sorts failures into temporary, not-found and other. It answers the first IPv4 address, or the
 * first IPv6 address when the host has no IPv4 one, as text. SystemUptime counts from boot on
 * CLOCK_BOOTTIME.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "base/ip.h"
#include "conf/resolve.h"

namespace conf {

LookupResult SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  LookupResult out;
  if (rc != 0) {
    // errno is copied at once so that the EAI_SYSTEM message shows the system error before any
    // later call can overwrite it.
    int saved = errno;
    out.kind = rc == EAI_AGAIN                         ? LookupResult::Kind::kTemporary
               : rc == EAI_NONAME || rc == EAI_NODATA ? LookupResult::Kind::kNotFound
                                                       : LookupResult::Kind::kOther;
    out.error = base::errors::New(rc == EAI_SYSTEM ? std::strerror(saved) : gai_strerror(rc));
    return out;
  }
  const addrinfo* v6 = nullptr;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    // IPv4 wins whatever order the resolver returned, and the list is freed on this early return
    // as well.
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.kind = LookupResult::Kind::kOk;
      out.address = base::IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4).String();
      freeaddrinfo(res);
      return out;
    }
    if (ai->ai_family == AF_INET6 && !v6) v6 = ai;
  }
  if (v6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(v6->ai_addr);
    out.kind = LookupResult::Kind::kOk;
    // Kept as 16 bytes even when mapped, so that the scope and the family stay as answered.
    out.address = base::IpAddr::V6(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr)).String();
    // A link-local IPv6 answer keeps its interface as a numeric "%scope" suffix, the same
    // host-with-zone form an Endpoint stores.
    if (sin6->sin6_scope_id != 0) out.address += "%" + std::to_string(sin6->sin6_scope_id);
  } else {
    // Answers of neither family count as not found, with the resolver's own no-name message.
    out.kind = LookupResult::Kind::kNotFound;
    out.error = base::errors::New(gai_strerror(EAI_NONAME));
  }
  freeaddrinfo(res);
  return out;
}

std::chrono::nanoseconds SystemUptime() {
  timespec ts{};
  // CLOCK_BOOTTIME keeps counting while the system is suspended.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace conf
