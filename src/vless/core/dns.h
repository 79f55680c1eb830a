// The core's resolver for hijacked DNS queries: fake-ip answers from a pool (the domain is kept
// for the connection that follows), or forwarding to the configured nameservers with the answers'
// addresses remembered against their domain (redir-host, normal).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vless/core/config.h"
#include "vless/core/stream.h"

namespace vless::core {

struct DnsQuestion {
  std::string name;  // lower case, no final dot
  uint16_t type = 0;
  size_t end = 0;  // offset just past the question
};

// The first question of a query; nullopt for anything malformed.
std::optional<DnsQuestion> ParseDnsQuestion(std::span<const uint8_t> msg);
// IPv4 (A) and IPv6 (AAAA) addresses in the answer section of a response.
std::vector<base::IpAddr> ParseDnsAnswerAddresses(std::span<const uint8_t> msg);
// A response to `query` (whose first question is `q`) carrying these IPv4 addresses as A records.
std::vector<uint8_t> BuildDnsAnswer(std::span<const uint8_t> query, const DnsQuestion& q, const std::vector<base::IpAddr>& addrs,
                                    uint32_t ttl);

class Resolver {
 public:
  Resolver(const DnsConfig& config, SocketOptions sockets);
  // The response to a query, or nullopt when it cannot be answered (nothing is sent back then).
  std::optional<std::vector<uint8_t>> Handle(std::span<const uint8_t> query);
  // The domain an address stands for (a fake address, or one from a forwarded answer).
  std::string DomainOf(const base::IpAddr& ip);
  // IPv4 addresses of `domain` from the nameservers (for direct connections to fake addresses).
  std::vector<base::IpAddr> Lookup(const std::string& domain);
  bool IsFake(const base::IpAddr& ip) const { return config_.mode == DnsMode::kFakeIp && config_.fake_ip_range.Contains(ip); }

 private:
  std::optional<std::vector<uint8_t>> Forward(std::span<const uint8_t> query);
  base::IpAddr FakeFor(const std::string& domain);

  DnsConfig config_;
  SocketOptions sockets_;
  std::mutex mu_;
  std::map<std::string, base::IpAddr> fake_by_domain_;  // guarded by mu_
  std::map<base::IpAddr, std::string> domain_by_ip_;    // guarded by mu_
  uint32_t next_fake_ = 0;                              // guarded by mu_
};

}  // namespace vless::core
