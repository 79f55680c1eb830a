#include "conf/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/ip.h"
#include "platform/internet.h"

namespace conf {

LookupResult SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  LookupResult out;
  if (rc != 0) {
    int saved = errno;
    out.kind = rc == EAI_AGAIN                         ? LookupResult::Kind::kTemporary
               : rc == EAI_NONAME || rc == EAI_NODATA ? LookupResult::Kind::kNotFound
                                                       : LookupResult::Kind::kOther;
    out.error = base::errors::New(rc == EAI_SYSTEM ? std::strerror(saved) : gai_strerror(rc));
    return out;
  }
  const addrinfo* v6 = nullptr;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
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
    if (sin6->sin6_scope_id != 0) out.address += "%" + std::to_string(sin6->sin6_scope_id);
  } else {
    out.kind = LookupResult::Kind::kNotFound;
    out.error = base::errors::New(gai_strerror(EAI_NONAME));
  }
  freeaddrinfo(res);
  return out;
}

std::chrono::nanoseconds SystemUptime() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

base::Result<std::string> ResolveHost(const std::string& host, const ResolverEnv& env) {
  const bool just_booted = env.uptime() <= kJustBootedUptime;
  const int attempts = just_booted ? 40 : 10;
  auto sleep = [&] {
    if (env.sleep)
      env.sleep(kResolveRetryDelay);
    else
      std::this_thread::sleep_for(kResolveRetryDelay);
  };
  LookupResult last;
  for (int i = 0; i < attempts; ++i) {
    last = env.lookup(host);
    if (last.kind == LookupResult::Kind::kOk) return last.address;
    const bool more = i + 1 < attempts;
    if (last.kind == LookupResult::Kind::kTemporary) {
      if (!more) break;
      base::log::Printf("Temporary DNS error when resolving %s, sleeping for 4 seconds", host);
      sleep();
      continue;
    }
    if (last.kind == LookupResult::Kind::kNotFound && just_booted &&
        !(env.internet_connected ? env.internet_connected() : platform::HasInternetConnection())) {
      if (!more) break;
      base::log::Printf("Host not found when resolving %s, but no Internet connection available, sleeping for 4 seconds",
                        host);
      sleep();
      continue;
    }
    break;
  }
  if (!last.error) return base::errors::New(gai_strerror(EAI_FAIL));
  return last.error;
}

}  // namespace conf
