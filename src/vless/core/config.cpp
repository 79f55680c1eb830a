/*
 * Reads the proxy core's JSON configuration into a Config and refuses anything it cannot honour.
 * Each object is read through an Obj, which marks every key asked for, keeps the first error, and
 * in Finish reports either that error or the first key nobody asked for. Readers for proxies,
 * groups, rules, dns and tun fill their parts in order and ParseConfig returns the first error any
 * gives; then it checks names, membership, group cycles and the tun device. Keys whose value asks
 * for nothing, judged by IsFalsy, are tolerated.
 */
#include "vless/core/config.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace vless::core {
namespace {

using base::json::Dom;

// Reads one object's keys, remembering which were taken; whatever is left is unsupported.
class Obj {
 public:
  Obj(const Dom& v, std::string path) : v_(v), path_(std::move(path)) {}

  // Marks the key seen even when absent or null; a null value counts as absent, so optional
  // readers leave their output unchanged.
  const Dom* Get(const char* key) {
    seen_.insert(key);
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Only the first failure is kept, so the message names the earliest problem.
  void Fail(const std::string& msg) {
    if (!err_) err_ = base::errors::New(path_ + ": " + msg);
  }
  void TypeFail(const char* key, const char* want) { Fail(base::Format("%q must be %s", key, want)); }

  bool String(const char* key, std::string& out) {
    const Dom* d = Get(key);
    if (!d) return false;
    // The comma expression records the failure and returns false, like an absent key, so callers
    // that test the result may add their own "missing" failure, which Fail then drops.
    if (!d->is_string()) return TypeFail(key, "a string"), false;
    out = d->get<std::string>();
    return true;
  }
  bool Bool(const char* key, bool& out) {
    const Dom* d = Get(key);
    if (!d) return false;
    if (!d->is_boolean()) return TypeFail(key, "true or false"), false;
    out = d->get<bool>();
    return true;
  }
  // Accepts a JSON number or a string holding one, which must be whole and within lo..hi: 443 and
  // "443" give 443, while 443.5 or 70000 for a port (1..65535) fail with the range message. An
  // absent key leaves out unchanged.
  bool Int(const char* key, int64_t& out, int64_t lo, int64_t hi) {
    const Dom* d = Get(key);
    if (!d) return false;
    double v = 0;
    if (d->is_number()) {
      v = d->get<double>();
    } else if (d->is_string()) {  // YAML-born documents sometimes quote numbers
      const std::string& s = d->get_ref<const std::string&>();
      // from_chars must consume the whole string, so "443 " or "443abc" are not numbers.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec != std::errc() || p != s.data() + s.size()) return TypeFail(key, "a number"), false;
    } else {
      return TypeFail(key, "a number"), false;
    }
    // A value that changes when cast to int64_t and back has a fractional part.
    if (v != static_cast<double>(static_cast<int64_t>(v)) || v < lo || v > hi)
      return Fail(base::Format("%q must be a whole number from %d to %d", key, lo, hi)), false;
    out = static_cast<int64_t>(v);
    return true;
  }
  // Appends to out; a non-string element stops with a type failure, leaving earlier elements
  // appended.
  bool StringList(const char* key, std::vector<std::string>& out) {
    const Dom* d = Get(key);
    if (!d) return false;
    if (!d->is_array()) return TypeFail(key, "a list of strings"), false;
    for (const auto& item : *d) {
      if (!item.is_string()) return TypeFail(key, "a list of strings"), false;
      out.push_back(item.get<std::string>());
    }
    return true;
  }
  // A key whose value only matters when it asks for something this core does not do.
  void RefuseUnless(const char* key, bool (*harmless)(const Dom&)) {
    // An absent or null value passes; any other must satisfy harmless.
    if (const Dom* d = Get(key); d && !harmless(*d)) Fail(base::Format("unsupported key %q", key));
  }
  // Marks a key read without looking at its value, so Finish does not call it unsupported.
  void Accept(const char* key) { seen_.insert(key); }

  // An earlier failure wins; otherwise the first unseen key in the object's iteration order is
  // reported.
  base::Error Finish() {
    if (!err_)
      for (auto it = v_.begin(); it != v_.end(); ++it)
        if (!seen_.count(it.key())) return base::errors::New(path_ + ": " + base::Format("unsupported key %q", it.key()));
    return err_;
  }
  const std::string& path() const { return path_; }

 private:
  const Dom& v_;
  std::string path_;
  std::set<std::string> seen_;
  base::Error err_;
};

// False, "", 0, empty lists and empty objects ask for nothing; true, non-empty strings and
// non-zero numbers do not.
bool IsFalsy(const Dom& d) {
  return (d.is_boolean() && !d.get<bool>()) || (d.is_string() && d.get_ref<const std::string&>().empty()) ||
         (d.is_number() && d.get<double>() == 0) || (d.is_array() && d.empty()) || (d.is_object() && d.empty());
}

base::Error ReadProxy(const Dom& d, size_t i, VlessProxy& p) {
  if (!d.is_object()) return base::Errorf("proxies[%d]: must be an object", i);
  std::string name;
  // The name is read first only to label messages, e.g. proxies[2] "hk"; the Obj reads it again so
  // it is marked seen.
  if (auto it = d.find("name"); it != d.end() && it->is_string()) name = it->get<std::string>();
  Obj o(d, base::Format("proxies[%d] %q", i, name));
  std::string type;
  o.String("type", type);
  // A non-vless proxy stops here; Finish returns this failure instead of listing its other keys as
  // unsupported.
  if (type != "vless") {
    o.Fail(type.empty() ? "missing \"type\"" : base::Format("unsupported proxy type %q (only vless)", type));
    return o.Finish();
  }
  if (!o.String("name", p.name) || p.name.empty()) o.Fail("missing \"name\"");
  if (!o.String("server", p.server) || p.server.empty()) o.Fail("missing \"server\"");
  int64_t port = 0;
  if (!o.Int("port", port, 1, 65535)) o.Fail("missing \"port\"");
  // A missing or out-of-range port leaves a failure and p.port 0.
  p.port = static_cast<uint16_t>(port);
  std::string uuid;
  o.String("uuid", uuid);
  // An absent uuid leaves the string empty, which ParseUUID rejects, so a missing uuid fails too.
  if (auto u = ParseUUID(uuid)) p.uuid = *u;
  else o.Fail("\"uuid\" must be a UUID");
  std::string network = "tcp";
  o.String("network", network);
  if (network == "ws") {
    p.ws = true;
  } else if (network != "tcp") {
    o.Fail(base::Format("unsupported key \"network\": %q (only tcp and ws)", network));
  }
  // ws-opts is read whatever network says.
  if (const Dom* ws = o.Get("ws-opts")) {
    if (!ws->is_object()) {
      o.TypeFail("ws-opts", "an object");
    } else {
      Obj w(*ws, o.path() + " ws-opts");
      w.String("path", p.ws_path);
      // Always a leading slash: absent or "" becomes "/", "ws" becomes "/ws", "/ws" stays.
      if (p.ws_path.empty() || p.ws_path[0] != '/') p.ws_path = "/" + p.ws_path;
      if (const Dom* h = w.Get("headers")) {
        if (!h->is_object()) w.TypeFail("headers", "an object");
        else
          for (auto it = h->begin(); it != h->end(); ++it) {
            // A non-string header value records a failure but the loop goes on; Fail keeps only
            // the first.
            if (!it->is_string()) w.TypeFail("headers", "an object of strings");
            else p.ws_headers.emplace_back(it.key(), it->get<std::string>());
          }
      }
      w.RefuseUnless("max-early-data", IsFalsy);
      w.RefuseUnless("early-data-header-name", IsFalsy);
      w.RefuseUnless("v2ray-http-upgrade", IsFalsy);
      // A ws-opts error ends the proxy read before the remaining proxy keys are checked.
      if (base::Error e = w.Finish()) return e;
    }
  }
  o.Bool("tls", p.tls);
  o.String("servername", p.servername);
  o.StringList("alpn", p.alpn);
  o.Bool("skip-cert-verify", p.skip_cert_verify);
  o.Bool("udp", p.udp);
  std::string encryption;
  // Only an empty or "none" encryption is accepted.
  if (o.String("encryption", encryption) && !encryption.empty() && encryption != "none")
    o.Fail(base::Format("unsupported key \"encryption\": %q", encryption));
  std::string packet_encoding;
  if (o.String("packet-encoding", packet_encoding) && !packet_encoding.empty())
    o.Fail(base::Format("unsupported key \"packet-encoding\": %q", packet_encoding));
  for (const char* key : {"flow", "reality-opts", "client-fingerprint", "fingerprint", "grpc-opts", "h2-opts", "http-opts",
                          "smux", "dialer-proxy", "tfo", "mptcp"})
    o.RefuseUnless(key, IsFalsy);
  return o.Finish();
}

base::Error ReadGroup(const Dom& d, size_t i, ProxyGroup& g) {
  if (!d.is_object()) return base::Errorf("proxy-groups[%d]: must be an object", i);
  std::string name;
  if (auto it = d.find("name"); it != d.end() && it->is_string()) name = it->get<std::string>();
  Obj o(d, base::Format("proxy-groups[%d] %q", i, name));
  if (!o.String("name", g.name) || g.name.empty()) o.Fail("missing \"name\"");
  std::string type;
  o.String("type", type);
  // An absent type stays empty and falls to the unsupported-type failure, quoting "".
  if (type == "select") g.kind = GroupKind::kSelect;
  else if (type == "url-test") g.kind = GroupKind::kUrlTest;
  else if (type == "fallback") g.kind = GroupKind::kFallback;
  else o.Fail(base::Format("unsupported group type %q (select, url-test or fallback)", type));
  // An absent list and an empty one both fail.
  if (!o.StringList("proxies", g.members) || g.members.empty()) o.Fail("\"proxies\" must name at least one member");
  // Probing settings: this core takes the first member it can reach instead of measuring.
  for (const char* key : {"url", "interval", "tolerance", "lazy", "timeout", "max-failed-times", "expected-status"})
    o.Accept(key);
  for (const char* key : {"use", "filter", "exclude-filter", "include-all", "include-all-proxies", "disable-udp"})
    o.RefuseUnless(key, IsFalsy);
  return o.Finish();
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t c = s.find(',');
    out.emplace_back(base::TrimSpace(s.substr(0, c)));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

base::Error ReadRule(const Dom& d, size_t i, Rule& r) {
  if (!d.is_string()) return base::Errorf("rules[%d]: must be a string", i);
  const std::string& text = d.get_ref<const std::string&>();
  auto parts = SplitComma(text);
  // Messages quote the rule's whole text, e.g. rules[3] "DOMAIN,x": want TYPE,VALUE,TARGET.
  auto fail = [&](const std::string& why) { return base::Errorf("rules[%d] %q: %s", i, text, why); };
  const std::string& type = parts[0];
  // MATCH takes exactly one target and no value or option.
  if (type == "MATCH") {
    if (parts.size() != 2) return fail("want MATCH,TARGET");
    r.kind = RuleKind::kMatch;
    r.target = parts[1];
    return {};
  }
  // Other types take a value and a target, plus at most "no-resolve" as a fourth part.
  if (parts.size() < 3 || parts.size() > 4) return fail("want TYPE,VALUE,TARGET");
  r.target = parts[2];
  if (parts.size() == 4) {
    if (parts[3] != "no-resolve") return fail(base::Format("unsupported option %q", parts[3]));
    r.no_resolve = true;
  }
  const std::string& value = parts[1];
  if (type == "DOMAIN" || type == "DOMAIN-SUFFIX" || type == "DOMAIN-KEYWORD") {
    r.kind = type == "DOMAIN" ? RuleKind::kDomain : type == "DOMAIN-SUFFIX" ? RuleKind::kDomainSuffix : RuleKind::kDomainKeyword;
    // Lowercased for case-blind matching; a value that is empty after trimming fails.
    r.value = base::AsciiLower(value);
    if (r.value.empty()) return fail("empty domain");
  } else if (type == "IP-CIDR" || type == "IP-CIDR6") {
    // IP-CIDR and IP-CIDR6 are read alike; the family comes from the prefix itself, masked by
    // ParseCidr.
    auto c = ParseCidr(value);
    if (!c) return fail(base::Format("bad prefix %q", value));
    r.kind = RuleKind::kIpCidr;
    r.cidr = *c;
  } else if (type == "GEOIP") {
    // Only the "private" code, in any case, is supported.
    if (base::AsciiLower(value) != "private") return fail("unsupported GEOIP code (only private)");
    r.kind = RuleKind::kGeoipPrivate;
  } else {
    return fail(base::Format("unsupported rule type %q", type));
  }
  return {};
}

base::Error ReadDns(const Dom& d, DnsConfig& dns) {
  if (!d.is_object()) return base::errors::New("dns: must be an object");
  Obj o(d, "dns");
  o.Bool("enable", dns.enable);
  std::vector<std::string> servers;
  o.StringList("nameserver", servers);
  for (const auto& s : servers) {
    std::string_view v = s;
    if (v.starts_with("udp://")) v.remove_prefix(6);
    DnsServer server;
    std::optional<base::IpAddr> ip = base::IpAddr::Parse(v);
    if (!ip) {
      // a.b.c.d:port or [v6]:port
      size_t colon = v.rfind(':');
      if (colon != std::string_view::npos) {
        std::string_view host = v.substr(0, colon), port = v.substr(colon + 1);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        unsigned p = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        if (ec == std::errc() && end == port.data() + port.size() && p > 0 && p < 65536) {
          ip = base::IpAddr::Parse(host);
          server.port = static_cast<uint16_t>(p);
        }
      }
    }
    // The first unusable entry fails and ends the loop, so later entries go unchecked.
    if (!ip) {
      o.Fail(base::Format("unsupported nameserver %q (plain UDP to an address only)", s));
      break;
    }
    server.addr = *ip;
    dns.nameservers.push_back(server);
  }
  std::string mode;
  if (o.String("enhanced-mode", mode)) {
    if (mode == "fake-ip") dns.mode = DnsMode::kFakeIp;
    else if (mode == "redir-host") dns.mode = DnsMode::kRedirHost;
    else if (mode == "normal") dns.mode = DnsMode::kNormal;
    else o.Fail(base::Format("unsupported key \"enhanced-mode\": %q", mode));
  }
  std::string range = "198.18.0.1/16";
  o.String("fake-ip-range", range);
  if (auto c = ParseCidr(range); c && c->addr.Is4() && c->bits <= 30) dns.fake_ip_range = *c;
  else o.Fail(base::Format("bad \"fake-ip-range\" %q", range));
  // Nameservers are required only when DNS is enabled.
  if (dns.enable && dns.nameservers.empty()) o.Fail("\"nameserver\" must name at least one server");
  // Of no effect here: resolving nameserver names (ours are addresses), the hosts file, IPv6 answers.
  for (const char* key : {"default-nameserver", "use-hosts", "use-system-hosts", "ipv6", "prefer-h3", "listen"}) o.Accept(key);
  for (const char* key : {"fallback", "fallback-filter", "nameserver-policy", "proxy-server-nameserver", "fake-ip-filter",
                          "respect-rules", "direct-nameserver"})
    o.RefuseUnless(key, IsFalsy);
  return o.Finish();
}

base::Error ReadTun(const Dom& d, TunConfig& tun) {
  if (!d.is_object()) return base::errors::New("tun: must be an object");
  Obj o(d, "tun");
  o.Bool("enable", tun.enable);
  o.String("device", tun.device);
  o.String("stack", tun.stack_name);
  // Checked case-blind, but stored as written.
  std::string stack = base::AsciiLower(tun.stack_name);
  if (!stack.empty() && stack != "system" && stack != "gvisor" && stack != "mixed" && stack != "lwip")
    o.Fail(base::Format("unsupported key \"stack\": %q", tun.stack_name));
  o.Bool("auto-route", tun.auto_route);
  o.Bool("auto-detect-interface", tun.auto_detect_interface);
  std::vector<std::string> hijack;
  o.StringList("dns-hijack", hijack);
  for (const auto& h : hijack) {
    std::string_view v = h;
    if (v.starts_with("udp://")) v.remove_prefix(6);
    size_t colon = v.rfind(':');
    HijackTarget t;
    std::string_view host = colon == std::string_view::npos ? v : v.substr(0, colon);
    if (colon != std::string_view::npos) {
      std::string_view port = v.substr(colon + 1);
      unsigned p = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
      if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
        o.Fail(base::Format("bad \"dns-hijack\" entry %q", h));
        break;
      }
      t.port = static_cast<uint16_t>(p);
    }
    if (host != "any" && host != "0.0.0.0") {
      auto ip = base::IpAddr::Parse(host);
      if (!ip) {
        o.Fail(base::Format("bad \"dns-hijack\" entry %q", h));
        break;
      }
      t.addr = *ip;
    }
    tun.dns_hijack.push_back(t);
  }
  // Starts from the current value, so an absent key keeps tun.mtu; a present one must be 576 to
  // 65535.
  int64_t mtu = tun.mtu;
  o.Int("mtu", mtu, 576, 65535);
  tun.mtu = static_cast<int>(mtu);
  std::vector<std::string> inet4;
  std::string address = "172.19.0.1/30";
  if (o.StringList("inet4-address", inet4) && !inet4.empty()) address = inet4[0];
  if (auto c = ParseCidr(address); c && c->addr.Is4() && c->bits <= 30) {
    tun.inet4_address = *c;
    tun.inet4_address.addr = *base::IpAddr::Parse(address.substr(0, address.find('/')));
  } else {
    o.Fail(base::Format("bad \"inet4-address\" %q", address));
  }
  for (const char* key : {"strict-route", "endpoint-independent-nat", "udp-timeout", "file-descriptor"}) o.Accept(key);
  for (const char* key : {"inet6-address", "route-address", "route-exclude-address", "include-interface", "exclude-interface",
                          "include-uid", "exclude-uid", "include-package", "exclude-package", "gso", "auto-redirect"})
    o.RefuseUnless(key, IsFalsy);
  return o.Finish();
}

// Top-level keys that change nothing this core does, each with why.
const std::map<std::string, const char*, std::less<>> kIgnoredTopLevel = {
    {"log-level", "the core logs every level; the manager's log decides"},
    {"allow-lan", "no local listeners"},
    {"bind-address", "no local listeners"},
    {"ipv6", "the adapter carries IPv6 whenever the kernel has it"},
    {"unified-delay", "groups are not measured"},
    {"tcp-concurrent", "one connection attempt per address"},
    {"find-process-mode", "no process rules"},
    {"geodata-mode", "GEOIP private needs no database"},
    {"geo-auto-update", "GEOIP private needs no database"},
    {"profile", "nothing is stored"},
    {"global-ua", "no downloads"},
    {"keep-alive-interval", "kernel keep-alive defaults"},
    {"external-controller", "no controller API"},
    {"secret", "no controller API"},
};

}  // namespace

bool Cidr::Contains(const base::IpAddr& ip) const {
  // Different lengths never match, so an IPv4 prefix never contains an IPv6 address.
  if (ip.len != addr.len) return false;
  // Whole bytes first, then the leading bits of the next: with 20 bits, full is 2 and rest is 4,
  // so bytes 0 and 1 must match and byte 2 is compared under mask 0xf0.
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; ++i)
    if (ip.bytes[i] != addr.bytes[i]) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (addr.bytes[full] & mask);
}

std::optional<Cidr> ParseCidr(std::string_view text) {
  auto p = base::IpPrefix::Parse(text);
  if (!p) return std::nullopt;
  base::IpPrefix m = p->Masked();
  return Cidr{m.addr, m.bits};
}

// Takes the 36-character form with hyphens at offsets 8, 13, 18 and 23 and 32 hex digits read in
// pairs into 16 bytes in text order; any other length, separator or non-hex character gives
// nullopt.
std::optional<std::array<uint8_t, 16>> ParseUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Pairs never straddle a hyphen offset, so i + 1 always lies inside the text.
    int hi = base::HexDigitValue(text[i]), lo = base::HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

base::Result<Config> ParseConfig(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  // Text not starting with "{" after trimming is refused before any JSON parsing.
  if (trimmed.empty() || trimmed.front() != '{')
    return base::errors::New("configuration must be a JSON object (YAML is not read)");
  auto dom = base::json::Parse(trimmed);
  if (!dom) return base::Errorf("configuration is not valid JSON: %w", dom.error());
  Config c;
  Obj top(*dom, "configuration");
  std::string mode = "rule";
  top.String("mode", mode);
  // Case-blind, default rule; a bad mode is recorded now but reported only by Finish, after the
  // sections below have been read.
  mode = base::AsciiLower(mode);
  if (mode == "rule") c.mode = Mode::kRule;
  else if (mode == "global") c.mode = Mode::kGlobal;
  else if (mode == "direct") c.mode = Mode::kDirect;
  else top.Fail(base::Format("unsupported key \"mode\": %q", mode));

  if (const Dom* d = top.Get("proxies")) {
    // A wrong section type or the first bad entry returns at once.
    if (!d->is_array()) return base::errors::New("proxies: must be a list");
    for (size_t i = 0; i < d->size(); ++i) {
      VlessProxy p;
      if (base::Error e = ReadProxy((*d)[i], i, p)) return e;
      c.proxies.push_back(std::move(p));
    }
  }
  if (const Dom* d = top.Get("proxy-groups")) {
    if (!d->is_array()) return base::errors::New("proxy-groups: must be a list");
    for (size_t i = 0; i < d->size(); ++i) {
      ProxyGroup g;
      if (base::Error e = ReadGroup((*d)[i], i, g)) return e;
      c.groups.push_back(std::move(g));
    }
  }
  if (const Dom* d = top.Get("rules")) {
    if (!d->is_array()) return base::errors::New("rules: must be a list");
    for (size_t i = 0; i < d->size(); ++i) {
      Rule r;
      if (base::Error e = ReadRule((*d)[i], i, r)) return e;
      c.rules.push_back(std::move(r));
    }
  }
  if (const Dom* d = top.Get("dns"))
    if (base::Error e = ReadDns(*d, c.dns)) return e;
  if (const Dom* d = top.Get("tun"))
    if (base::Error e = ReadTun(*d, c.tun)) return e;
  // Each ignored key that is present is marked seen and listed with its reason, e.g. "allow-lan
  // (no local listeners)"; a null one is marked seen but not listed.
  for (const auto& [key, why] : kIgnoredTopLevel)
    if (top.Get(key.c_str())) c.ignored.push_back(base::Format("%s (%s)", key, why));
  for (const char* key : {"port", "socks-port", "mixed-port", "redir-port", "tproxy-port"})
    top.RefuseUnless(key, IsFalsy);
  // Unknown top-level keys are reported only after every section parsed.
  if (base::Error e = top.Finish()) return e;

  // Every name a group or rule uses must exist; names are unique.
  std::set<std::string> names = {"DIRECT", "REJECT"};
  // DIRECT and REJECT are pre-inserted, so a proxy or group with either name is a duplicate;
  // proxies and groups share one set of names.
  for (const auto& p : c.proxies)
    if (!names.insert(p.name).second) return base::Errorf("proxies: duplicate name %q", p.name);
  for (const auto& g : c.groups)
    if (!names.insert(g.name).second) return base::Errorf("proxy-groups: duplicate name %q", g.name);
  // Members and rule targets may name any proxy, group, DIRECT or REJECT.
  for (const auto& g : c.groups)
    for (const auto& m : g.members)
      if (!names.count(m)) return base::Errorf("proxy-groups %q: unknown member %q", g.name, m);
  for (size_t i = 0; i < c.rules.size(); ++i)
    if (!names.count(c.rules[i].target)) return base::Errorf("rules[%d]: unknown target %q", i, c.rules[i].target);
  // Groups must not contain themselves, directly or through others.
  std::map<std::string, const ProxyGroup*> groups;
  for (const auto& g : c.groups) groups[g.name] = &g;
  // For each group, a depth-first walk over member groups: seen pushes each name once, so shared
  // members cannot loop, and meeting the starting group's name fails, e.g. A holding B and B
  // holding A fails at A. Names that are not groups are skipped.
  for (const auto& g : c.groups) {
    std::vector<std::string> stack = {g.name};
    std::set<std::string> seen;
    while (!stack.empty()) {
      std::string n = stack.back();
      stack.pop_back();
      auto it = groups.find(n);
      if (it == groups.end()) continue;
      for (const auto& m : it->second->members) {
        if (m == g.name) return base::Errorf("proxy-groups %q: contains itself", g.name);
        if (seen.insert(m).second) stack.push_back(m);
      }
    }
  }
  // Only an enabled tun must name its device.
  if (c.tun.enable && c.tun.device.empty()) return base::errors::New("tun: missing \"device\"");
  return c;
}

}  // namespace vless::core
