/*
 * Picks an outbound for each connection. Decide applies the mode and then the rules in order, and
 * Resolve follows a rule's target through the chosen group members to DIRECT, REJECT or a proxy.
 * The constructor fixes each group's member once, probing reachability for non-select groups. It
 * stores pointers into the caller's proxy vector, so that vector must outlive the router.
 */
#include "vless/core/router.h"

namespace vless::core {

bool IsPrivate(const base::IpAddr& ip) {
  static const std::vector<Cidr> kPrivate = [] {
    std::vector<Cidr> out;
    for (const char* c : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                          "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "::1/128", "fc00::/7", "fe80::/10"})
      out.push_back(*ParseCidr(c));
    return out;
  }();
  for (const auto& c : kPrivate)
    if (c.Contains(ip)) return true;
  return false;
}

Router::Router(const Config& config, const std::vector<ResolvedProxy>& proxies,
               const std::function<bool(const ResolvedProxy&)>& reachable)
    : mode_(config.mode), rules_(config.rules) {
  for (const auto& p : proxies) proxies_[p.config.name] = &p;
  if (!proxies.empty()) global_ = &proxies.front();
  // Groups are resolved in dependency order: a member group is resolved on demand.
  std::map<std::string, const ProxyGroup*> groups;
  for (const auto& g : config.groups) groups[g.name] = &g;
  // Nested groups are chosen first, so that Resolve(m) sees their choice. A select group keeps its
  // first member, and so does a group whose members are all unreachable proxies. A member
  // resolving to DIRECT or REJECT, or an unknown name, counts as reachable.
  std::function<void(const ProxyGroup&)> choose = [&](const ProxyGroup& g) {
    if (group_choice_.count(g.name)) return;
    std::string pick = g.members.front();
    if (g.kind != GroupKind::kSelect) {
      for (const auto& m : g.members) {
        if (auto gi = groups.find(m); gi != groups.end()) choose(*gi->second);
        Decision d = Resolve(m);
        if (d.kind != Decision::kProxy || reachable(*d.proxy)) {
          pick = m;
          break;
        }
      }
    }
    group_choice_[g.name] = pick;
  };
  for (const auto& g : config.groups) choose(g);
}

Decision Router::Resolve(const std::string& name) const {
  std::string n = name;
  // Follows group choices for at most 64 hops. A name that is not DIRECT, REJECT, a proxy or a
  // chosen group ends in REJECT, and so does a longer chain. The returned target is the name as
  // asked.
  for (int depth = 0; depth < 64; ++depth) {
    if (n == "DIRECT") return {Decision::kDirect, nullptr, name};
    if (n == "REJECT") return {Decision::kReject, nullptr, name};
    if (auto p = proxies_.find(n); p != proxies_.end()) return {Decision::kProxy, p->second, name};
    auto g = group_choice_.find(n);
    if (g == group_choice_.end()) break;
    n = g->second;
  }
  return {Decision::kReject, nullptr, name};
}

Decision Router::Decide(const base::IpAddr& ip, const std::string& domain) const {
  if (mode_ == Mode::kDirect) return {Decision::kDirect, nullptr, "DIRECT"};
  if (mode_ == Mode::kGlobal) {
    if (global_) return {Decision::kProxy, global_, global_->config.name};
    return {Decision::kDirect, nullptr, "DIRECT"};
  }
  for (const auto& r : rules_) {
    bool hit = false;
    switch (r.kind) {
      case RuleKind::kMatch: hit = true; break;
      case RuleKind::kDomain: hit = domain == r.value; break;
      case RuleKind::kDomainSuffix:
        // A suffix rule matches the domain itself or at a label boundary: with example.com,
        // a.example.com matches but badexample.com does not.
        hit = domain == r.value ||
              (domain.size() > r.value.size() && domain.ends_with(r.value) && domain[domain.size() - r.value.size() - 1] == '.');
        break;
      case RuleKind::kDomainKeyword: hit = !domain.empty() && domain.find(r.value) != std::string::npos; break;
      case RuleKind::kIpCidr: hit = ip.IsValid() && r.cidr.Contains(ip); break;
      case RuleKind::kGeoipPrivate: hit = ip.IsValid() && IsPrivate(ip); break;
    }
    if (hit) return Resolve(r.target);
  }
  return {Decision::kDirect, nullptr, "DIRECT"};
}

}  // namespace vless::core
