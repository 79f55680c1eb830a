// The HTTP client whose every socket, for the service connection and for its own name look-ups,
// leaves over the physical interface of the cheapest IPv4 default route that is not the tunnel.
// IPv4 only; names are resolved by its own DNS stub against a fixed resolver list, round-robin.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/client.h"

namespace core::bypass {

// The two interface indexes a socket is prepared with: the physical interface to bind to (0: none
// found) and the tunnel's own adapter (0: no tunnel).
struct Interfaces {
  uint32_t physical = 0;
  uint32_t tunnel = 0;
};
using InterfaceLookup = std::function<Interfaces()>;

// The resolvers every query connection goes to in turn (address:port, IPv4).
inline const std::vector<std::string> kDefaultResolvers = {"1.1.1.1:53", "8.8.8.8:53", "77.88.8.8:53"};
// The environment variable that replaces them (a list as platform::OutsideAddresses reads it), so
// tests and the demo never reach outside this machine.
inline constexpr const char* kResolversEnv = "BRENVO_BYPASS_RESOLVERS";

// kDefaultResolvers, or the list kResolversEnv holds when it is set.
std::vector<std::string> ConfiguredResolvers();

// The interface of the cheapest up IPv4 default route that is not `own_ifindex` (0: no tunnel);
// the first listed wins a tie; 0 when there is none or the route table cannot be read.
uint32_t ResolveBypassIfindex(uint32_t own_ifindex);

// Binds `fd` to the physical interface of `lookup`, refuses it while a tunnel is up without one,
// else leaves it alone.
base::Error PrepareSocket(int fd, const InterfaceLookup& lookup);

// The client: `timeout` bounds each request; `resolvers` replace kDefaultResolvers (tests).
std::shared_ptr<http::Client> NewBypassHTTPClient(InterfaceLookup lookup, std::chrono::milliseconds timeout,
                                                  std::vector<std::string> resolvers = kDefaultResolvers);

}  // namespace core::bypass
