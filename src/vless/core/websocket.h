// WebSocket client streams (RFC 6455): binary messages carry the bytes of the stream.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vless/core/stream.h"

namespace vless::core {

struct WsOptions {
  std::string host;  // Host header unless `headers` has one
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
};

// Performs the opening handshake over `inner` and answers the framed stream.
base::Result<std::unique_ptr<Stream>> WsClient(std::unique_ptr<Stream> inner, const WsOptions& opts);

}  // namespace vless::core
