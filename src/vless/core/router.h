// Where a connection goes: the rules, in order, over its destination address and domain, with
// groups resolved to one member when the configuration is applied (select: the first member;
// url-test and fallback: the first member that accepts a TCP connection).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vless/core/config.h"
#include "vless/core/outbound.h"

namespace vless::core {

struct Decision {
  enum Kind { kDirect, kReject, kProxy } kind = kDirect;
  const ResolvedProxy* proxy = nullptr;
  std::string target;  // the rule's target as written, for the log
};

// Addresses no traffic should leave the machine for through a proxy by GEOIP,private.
bool IsPrivate(const base::IpAddr& ip);

class Router {
 public:
  // `reachable` answers whether a proxy accepts connections (asked for url-test/fallback members).
  Router(const Config& config, const std::vector<ResolvedProxy>& proxies,
         const std::function<bool(const ResolvedProxy&)>& reachable);
  // `domain` is empty when the destination was reached by address only.
  Decision Decide(const base::IpAddr& ip, const std::string& domain) const;

 private:
  Decision Resolve(const std::string& name) const;
  Mode mode_;
  std::vector<Rule> rules_;
  std::map<std::string, const ResolvedProxy*> proxies_;
  std::map<std::string, std::string> group_choice_;  // group -> chosen member
  const ResolvedProxy* global_ = nullptr;
};

}  // namespace vless::core
