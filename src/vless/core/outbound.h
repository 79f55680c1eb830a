// Connections through a VLESS proxy: TCP, then TLS and WebSocket as the proxy's settings ask.
#pragma once

#include <memory>

#include "vless/core/config.h"
#include "vless/core/stream.h"
#include "vless/core/vless.h"

namespace vless::core {

// A proxy with its server's address looked up (once, when the configuration is applied).
struct ResolvedProxy {
  VlessProxy config;
  base::IpAddr addr;
};

// The first IPv4 address of `host` (else its first IPv6 address); a literal is taken as is.
base::Result<base::IpAddr> ResolveHost(const std::string& host);

// A VLESS connection to `dest` through the proxy. For kUdp, datagrams go framed (FrameDatagram).
base::Result<std::unique_ptr<VlessStream>> DialVless(const ResolvedProxy& proxy, VlessCommand cmd, const Destination& dest,
                                                    const SocketOptions& opts);

}  // namespace vless::core
