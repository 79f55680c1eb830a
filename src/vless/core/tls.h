// TLS client streams (OpenSSL) over a connected TCP socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vless/core/stream.h"

namespace vless::core {

struct TlsOptions {
  std::string server_name;  // sent as SNI and checked against the certificate
  std::vector<std::string> alpn;
  bool skip_verify = false;  // else the system's roots (SSL_CERT_FILE / SSL_CERT_DIR when set) and the name
};

// Completes a TLS handshake on `fd` (takes ownership) and answers the encrypted stream.
base::Result<std::unique_ptr<Stream>> TlsClient(int fd, const TlsOptions& opts, std::chrono::milliseconds timeout);

}  // namespace vless::core
