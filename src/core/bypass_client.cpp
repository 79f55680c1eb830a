#include "core/bypass_client.h"

namespace core {

std::shared_ptr<http::Client> NewBypassHTTPClient(std::chrono::milliseconds timeout, TunnelIndexLookup tunnel_index) {
  // The socket preparation (binding to the physical interface found for the tunnel) and the
  // client's own resolver plug in here, as Options::prepare_socket and Options::resolve; until
  // then requests take the machine's routes.
  (void)tunnel_index;
  http::Options options;
  options.timeout = timeout;
  return std::make_shared<http::Client>(std::move(options));
}

}  // namespace core
