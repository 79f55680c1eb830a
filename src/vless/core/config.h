// The proxy core's configuration: the Clash-family document (as JSON) reduced to what this core
// runs. Anything the core cannot honour is refused when reading, naming the key, so a
// configuration never runs with a part of it silently left out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/ip.h"

namespace vless::core {

struct Cidr {
  base::IpAddr addr;  // masked
  int bits = 0;
  bool Contains(const base::IpAddr& ip) const;
};
// "a.b.c.d/n" or "x::y/n" (a lone address is a full-length prefix).
std::optional<Cidr> ParseCidr(std::string_view text);

struct VlessProxy {
  std::string name;
  std::string server;  // host name or address literal
  uint16_t port = 0;
  std::array<uint8_t, 16> uuid{};
  bool ws = false;  // network "ws" (else "tcp")
  std::string ws_path = "/";
  std::vector<std::pair<std::string, std::string>> ws_headers;  // in document order
  bool tls = false;
  std::string servername;  // TLS server name; the server when empty
  std::vector<std::string> alpn;
  bool skip_cert_verify = false;
  bool udp = false;
};

enum class GroupKind { kSelect, kUrlTest, kFallback };

struct ProxyGroup {
  std::string name;
  GroupKind kind = GroupKind::kSelect;
  std::vector<std::string> members;  // proxies, groups, DIRECT or REJECT
};

enum class RuleKind { kDomain, kDomainSuffix, kDomainKeyword, kIpCidr, kGeoipPrivate, kMatch };

struct Rule {
  RuleKind kind = RuleKind::kMatch;
  std::string value;  // lower-cased domain, suffix or keyword
  Cidr cidr;
  std::string target;  // DIRECT, REJECT, a proxy or a group
  bool no_resolve = false;
};

enum class DnsMode { kNormal, kFakeIp, kRedirHost };

struct DnsServer {
  base::IpAddr addr;
  uint16_t port = 53;
};

struct DnsConfig {
  bool enable = false;
  std::vector<DnsServer> nameservers;
  DnsMode mode = DnsMode::kNormal;
  Cidr fake_ip_range;  // 198.18.0.1/16 unless given
};

// The TCP/IP stack of the TUN inbound. Every "stack" value maps to the one this core has: the
// kernel terminates TCP on the adapter's address and the core re-originates the connections
// ("system"; also taken for "gvisor", "mixed" and "lwip", which name other implementations of the
// same behaviour).
enum class TunStack { kSystem };

struct HijackTarget {
  base::IpAddr addr;  // not valid: any address
  uint16_t port = 53;
};

struct TunConfig {
  bool enable = false;
  std::string device;
  std::string stack_name;  // as written
  TunStack stack = TunStack::kSystem;
  bool auto_route = false;
  bool auto_detect_interface = false;
  std::vector<HijackTarget> dns_hijack;
  // Unless given, the largest IPv4 packet: the kernel terminates TCP here, so larger segments mean
  // fewer packets through the adapter and nothing of this size ever reaches a physical link.
  int mtu = 65520;
  Cidr inet4_address;  // the adapter's own address and prefix
};

enum class Mode { kRule, kGlobal, kDirect };

struct Config {
  Mode mode = Mode::kRule;
  std::vector<VlessProxy> proxies;
  std::vector<ProxyGroup> groups;
  std::vector<Rule> rules;
  DnsConfig dns;
  TunConfig tun;
  // Keys read but of no effect in this core (listeners and APIs it does not serve), for the log.
  std::vector<std::string> ignored;
};

// Reads a configuration document. YAML (anything that is not a JSON object) is refused.
base::Result<Config> ParseConfig(std::string_view text);

// The 16 bytes of a UUID in its 8-4-4-4-12 hexadecimal form.
std::optional<std::array<uint8_t, 16>> ParseUUID(std::string_view text);

}  // namespace vless::core
