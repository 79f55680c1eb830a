// The HTTP client of the bypass service client: its requests leave over the physical interface
// while a tunnel is up, so that the watcher reaches the service whatever the tunnel routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/client.h"

namespace core {

// Answers the interface index of the tunnel that is up, 0 when none. Must not block.
using TunnelIndexLookup = std::function<uint32_t()>;

// A client with an overall limit of `timeout` per request whose sockets avoid the tunnel named by
// `tunnel_index`.
std::shared_ptr<http::Client> NewBypassHTTPClient(std::chrono::milliseconds timeout, TunnelIndexLookup tunnel_index);

}  // namespace core
