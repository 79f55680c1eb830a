/*
 * Resolves a proxy's server name to one address and opens a VLESS connection by stacking streams.
 * The stack starts with a TCP socket from DialTCP, adds TLS when the proxy enables it, then adds a
 * WebSocket client when enabled, and each layer takes ownership of the one below. The request
 * header is encoded up front and handed to VlessStream together with the finished stream.
 */
#include "vless/core/outbound.h"

#include <netdb.h>

#include <cstring>

#include "base/format.h"
#include "vless/core/tls.h"
#include "vless/core/websocket.h"

namespace vless::core {

constexpr std::chrono::seconds kDialTimeout{10};

base::Result<base::IpAddr> ResolveHost(const std::string& host) {
  // A literal address skips getaddrinfo. Otherwise the loop keeps the first IPv4 and the first
  // IPv6 result, and IPv4 is preferred, so a host with both kinds of address resolves to IPv4.
  if (auto ip = base::IpAddr::Parse(host)) return *ip;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("lookup %s: %s", host, gai_strerror(rc));
  std::optional<base::IpAddr> v4, v6;
  for (addrinfo* a = res; a; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    base::IpAddr ip = FromSockAddr(ss, nullptr);
    if (ip.Is4() && !v4) v4 = ip;
    if (ip.Is6() && !v6) v6 = ip;
  }
  ::freeaddrinfo(res);
  if (v4) return *v4;
  if (v6) return *v6;
  return base::Errorf("lookup %s: no address", host);
}

base::Result<std::unique_ptr<VlessStream>> DialVless(const ResolvedProxy& proxy, VlessCommand cmd, const Destination& dest,
                                                    const SocketOptions& opts) {
  const VlessProxy& p = proxy.config;
  auto fd = DialTCP(proxy.addr, p.port, opts, kDialTimeout);
  if (!fd) return base::Errorf("proxy %q: %w", p.name, fd.error());
  std::unique_ptr<Stream> s;
  if (p.tls) {
    TlsOptions t{.server_name = p.servername.empty() ? p.server : p.servername, .alpn = p.alpn, .skip_verify = p.skip_cert_verify};
    // The WebSocket upgrade is an HTTP/1.1 request, so when no ALPN list is configured only
    // http/1.1 is offered to the TLS server.
    if (p.ws && t.alpn.empty()) t.alpn = {"http/1.1"};
    auto tls = TlsClient(*fd, t, kDialTimeout);
    if (!tls) return base::Errorf("proxy %q: %w", p.name, tls.error());
    s = std::move(*tls);
  } else {
    s = SocketStream(*fd);
  }
  if (p.ws) {
    WsOptions w{.host = p.servername.empty() ? p.server : p.servername, .path = p.ws_path, .headers = p.ws_headers};
    auto ws = WsClient(std::move(s), w);
    if (!ws) return base::Errorf("proxy %q: %w", p.name, ws.error());
    s = std::move(*ws);
  }
  return std::make_unique<VlessStream>(std::move(s), EncodeRequestHeader(p.uuid, cmd, dest));
}

}  // namespace vless::core
