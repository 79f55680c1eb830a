/*
 * Windows versions of the resolver query and boot clock that endpoint resolution uses: Winsock is
 * started lazily, GetAddrInfoW is asked for datagram addresses, and its error codes are folded
 * into the kinds ResolveHost distinguishes. winsock2.h comes before windows.h so the older Winsock
 * declarations are not pulled in first.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "base/ip.h"
#include "conf/resolve.h"
#include "platform/windows/text.h"

namespace conf {

namespace {

// Winsock wants WSAStartup before GetAddrInfoW; once per process, never undone.
bool StartWinsock() {
  // A function-local static is initialised once even with concurrent callers, and a failed start
  // is kept, so every later lookup fails the same way.
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

}  // namespace

LookupResult SystemLookup(const std::string& host) {
  LookupResult out;
  if (!StartWinsock()) {
    out.error = base::errors::New(platform::windows::ErrorText(static_cast<uint32_t>(WSAGetLastError())));
    return out;
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* res = nullptr;
  int rc = GetAddrInfoW(platform::windows::Widen(host).c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // WSATRY_AGAIN is the retryable case; WSAHOST_NOT_FOUND and WSANO_DATA both count as an
    // unknown name; any other code ends resolution at once.
    out.kind = rc == WSATRY_AGAIN                               ? LookupResult::Kind::kTemporary
               : rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA ? LookupResult::Kind::kNotFound
                                                             : LookupResult::Kind::kOther;
    out.error = base::errors::New(platform::windows::ErrorText(static_cast<uint32_t>(rc)));
    return out;
  }
  const ADDRINFOW* v6 = nullptr;
  // The first IPv4 entry wins wherever it sits in the list; the first IPv6 entry is only kept as a
  // fallback. The address is copied into a string before the list is freed on either exit.
  for (const ADDRINFOW* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.kind = LookupResult::Kind::kOk;
      out.address = base::IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4).String();
      FreeAddrInfoW(res);
      return out;
    }
    if (ai->ai_family == AF_INET6 && !v6) v6 = ai;
  }
  if (v6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(v6->ai_addr);
    out.kind = LookupResult::Kind::kOk;
    out.address = base::IpAddr::V6(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr)).String();
    if (sin6->sin6_scope_id != 0) out.address += "%" + std::to_string(sin6->sin6_scope_id);
  } else {
    out.kind = LookupResult::Kind::kNotFound;
    out.error = base::errors::New(platform::windows::ErrorText(WSAHOST_NOT_FOUND));
  }
  FreeAddrInfoW(res);
  return out;
}

// Time since the system started, sleep included.
std::chrono::nanoseconds SystemUptime() { return std::chrono::milliseconds(GetTickCount64()); }

}  // namespace conf
