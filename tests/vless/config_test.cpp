/*
 * Tests ParseConfig on a full configuration in the common proxy format, on inputs it must refuse
 * with an exact message, and on the TUN stack names it accepts. The first test checks
 * normalisation as well as reading: string ports, uppercase UUIDs, lowercased rule domains, a
 * slash added to the WebSocket path, defaults for what is left out and a count of ignored keys.
 * Refusals name the section, the index and name of the offending entry, and the key, so a user can
 * find it.
 */
#include "vless/core/config.h"

#include <gtest/gtest.h>

namespace {

using vless::core::ParseConfig;

// Chosen to exercise conversions: the second proxy gives its port as a string and its UUID in
// uppercase, the ws path lacks a leading slash, a DOMAIN rule is mixed case, and nameserver and
// dns-hijack entries come with and without scheme and port. Empty encryption and flow are
// accepted, unlike a flow with a value.
constexpr const char* kFull = R"({
  "mode": "rule", "log-level": "info", "ipv6": false, "allow-lan": false,
  "proxies": [
    {"name": "nl", "type": "vless", "server": "vpn.example.test", "port": 443,
     "uuid": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "network": "ws", "tls": true,
     "servername": "front.example.test", "alpn": ["http/1.1"], "skip-cert-verify": true, "udp": true,
     "ws-opts": {"path": "ray", "headers": {"Host": "front.example.test"}}, "encryption": "", "flow": ""},
    {"name": "plain", "type": "vless", "server": "10.0.0.1", "port": "8443", "uuid": "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}
  ],
  "proxy-groups": [
    {"name": "auto", "type": "url-test", "proxies": ["nl", "plain"], "url": "http://x/generate_204", "interval": 300},
    {"name": "main", "type": "select", "proxies": ["auto", "DIRECT"]}
  ],
  "rules": ["DOMAIN,Local.Test,DIRECT", "DOMAIN-SUFFIX,ads.test,REJECT", "DOMAIN-KEYWORD,tracker,REJECT",
            "IP-CIDR,10.9.0.0/16,DIRECT,no-resolve", "GEOIP,private,DIRECT", "MATCH,main"],
  "dns": {"enable": true, "nameserver": ["10.0.0.53", "udp://10.0.0.54:5353"], "enhanced-mode": "fake-ip",
          "default-nameserver": ["10.0.0.53"]},
  "tun": {"enable": true, "device": "brenvoapp-vless", "stack": "gvisor", "auto-route": true,
          "auto-detect-interface": true, "dns-hijack": ["any:53", "udp://198.18.0.2:5353"], "mtu": 1500}
})";

TEST(ParseConfig, ReadsTheCommonFormat) {
  auto c = ParseConfig(kFull);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->proxies.size(), 2u);
  const auto& p = c->proxies[0];
  EXPECT_EQ(p.name, "nl");
  EXPECT_EQ(p.server, "vpn.example.test");
  EXPECT_EQ(p.port, 443);
  // The first and last of the 16 UUID bytes match the text's first and last hex pairs.
  EXPECT_EQ(p.uuid[0], 0x0f);
  EXPECT_EQ(p.uuid[15], 0xf0);
  EXPECT_TRUE(p.ws && p.tls && p.skip_cert_verify && p.udp);
  // The path ray is given a leading slash.
  EXPECT_EQ(p.ws_path, "/ray");
  ASSERT_EQ(p.ws_headers.size(), 1u);
  EXPECT_EQ(p.ws_headers[0].second, "front.example.test");
  EXPECT_EQ(p.servername, "front.example.test");
  EXPECT_EQ(p.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(c->proxies[1].port, 8443);
  // UUID parsing ignores case: the uppercase text yields the same bytes as the first proxy's.
  EXPECT_EQ(c->proxies[1].uuid, p.uuid);
  EXPECT_FALSE(c->proxies[1].ws || c->proxies[1].tls);

  ASSERT_EQ(c->groups.size(), 2u);
  EXPECT_EQ(c->groups[0].kind, vless::core::GroupKind::kUrlTest);
  ASSERT_EQ(c->rules.size(), 6u);
  // Rule values are lowercased: Local.Test becomes local.test.
  EXPECT_EQ(c->rules[0].value, "local.test");
  EXPECT_TRUE(c->rules[3].no_resolve);
  EXPECT_TRUE(c->rules[3].cidr.Contains(*base::IpAddr::Parse("10.9.255.1")));
  EXPECT_FALSE(c->rules[3].cidr.Contains(*base::IpAddr::Parse("10.10.0.1")));
  EXPECT_EQ(c->rules[5].kind, vless::core::RuleKind::kMatch);

  EXPECT_TRUE(c->dns.enable);
  EXPECT_EQ(c->dns.mode, vless::core::DnsMode::kFakeIp);
  ASSERT_EQ(c->dns.nameservers.size(), 2u);
  EXPECT_EQ(c->dns.nameservers[1].port, 5353);
  // The text has no fake-ip range, so the range is a default one with a 16-bit prefix.
  EXPECT_EQ(c->dns.fake_ip_range.bits, 16);

  EXPECT_TRUE(c->tun.enable && c->tun.auto_route && c->tun.auto_detect_interface);
  EXPECT_EQ(c->tun.device, "brenvoapp-vless");
  EXPECT_EQ(c->tun.mtu, 1500);
  ASSERT_EQ(c->tun.dns_hijack.size(), 2u);
  // any:53 names no address, so the entry's address is left invalid.
  EXPECT_FALSE(c->tun.dns_hijack[0].addr.IsValid());
  EXPECT_EQ(c->tun.dns_hijack[1].port, 5353);
  EXPECT_EQ(c->ignored.size(), 3u);  // log-level, ipv6, allow-lan
}

// What the core cannot honour is refused, naming the key.
TEST(ParseConfig, RefusesWhatItCannotRun) {
  // Each pair is an input and the exact message. Non-object text, YAML and empty alike, is refused
  // before JSON parsing; group cycles through another group and unknown members are caught; GEOIP
  // takes only private; and top-level keys such as mixed-port and sniffer are refused rather than
  // counted as ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"port: 7890\nmode: rule\n", "configuration must be a JSON object (YAML is not read)"},
      {"", "configuration must be a JSON object (YAML is not read)"},
      {"{\"mode\":", "configuration is not valid JSON: unexpected end of JSON input"},
      {R"({"proxies":[{"name":"r","type":"vless","server":"s","port":1,"uuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","reality-opts":{"public-key":"k"}}]})",
       R"(proxies[0] "r": unsupported key "reality-opts")"},
      {R"({"proxies":[{"name":"f","type":"vless","server":"s","port":1,"uuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","flow":"xtls-rprx-vision"}]})",
       R"(proxies[0] "f": unsupported key "flow")"},
      {R"({"proxies":[{"name":"g","type":"vless","server":"s","port":1,"uuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","network":"grpc"}]})",
       R"(proxies[0] "g": unsupported key "network": "grpc" (only tcp and ws))"},
      {R"({"proxies":[{"name":"c","type":"vless","server":"s","port":1,"uuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","client-fingerprint":"chrome"}]})",
       R"(proxies[0] "c": unsupported key "client-fingerprint")"},
      {R"({"proxies":[{"name":"v","type":"vmess","server":"s","port":1}]})",
       R"(proxies[0] "v": unsupported proxy type "vmess" (only vless))"},
      {R"({"proxies":[{"name":"u","type":"vless","server":"s","port":1,"uuid":"not-a-uuid"}]})",
       R"(proxies[0] "u": "uuid" must be a UUID)"},
      {R"({"proxies":[{"name":"p","type":"vless","server":"s","port":70000,"uuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}]})",
       R"(proxies[0] "p": "port" must be a whole number from 1 to 65535)"},
      {R"({"proxies":[{"name":"x","type":"vless","server":"s","port":1,"uuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","colour":"red"}]})",
       R"(proxies[0] "x": unsupported key "colour")"},
      {R"({"proxy-groups":[{"name":"lb","type":"load-balance","proxies":["DIRECT"]}]})",
       R"(proxy-groups[0] "lb": unsupported group type "load-balance" (select, url-test or fallback))"},
      {R"({"proxy-groups":[{"name":"a","type":"select","proxies":["b"]},{"name":"b","type":"select","proxies":["a"]}]})",
       R"(proxy-groups "a": contains itself)"},
      {R"({"proxy-groups":[{"name":"a","type":"select","proxies":["nowhere"]}]})", R"(proxy-groups "a": unknown member "nowhere")"},
      {R"({"rules":["GEOIP,RU,DIRECT"]})", R"(rules[0] "GEOIP,RU,DIRECT": unsupported GEOIP code (only private))"},
      {R"({"rules":["PROCESS-NAME,curl,DIRECT"]})", R"(rules[0] "PROCESS-NAME,curl,DIRECT": unsupported rule type "PROCESS-NAME")"},
      {R"({"rules":["MATCH,elsewhere"]})", R"(rules[0]: unknown target "elsewhere")"},
      {R"({"dns":{"enable":true,"nameserver":["https://dns.test/dns-query"]}})",
       R"(dns: unsupported nameserver "https://dns.test/dns-query" (plain UDP to an address only))"},
      {R"({"dns":{"enable":true,"nameserver":["10.0.0.1"],"fallback":["10.0.0.2"]}})", R"(dns: unsupported key "fallback")"},
      {R"({"tun":{"enable":true,"device":"t","stack":"quantum"}})", R"(tun: unsupported key "stack": "quantum")"},
      {R"({"tun":{"enable":true,"device":"t","dns-hijack":["any:99999"]}})", R"(tun: bad "dns-hijack" entry "any:99999")"},
      {R"({"tun":{"enable":true}})", R"(tun: missing "device")"},
      {R"({"mixed-port":7890})", R"(configuration: unsupported key "mixed-port")"},
      {R"({"sniffer":{"enable":true}})", R"(configuration: unsupported key "sniffer")"},
  };
  // ASSERT_FALSE stops at the first input that parses, since reading its error would be
  // meaningless.
  for (const auto& [text, want] : cases) {
    auto c = ParseConfig(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message(), want) << text;
  }
}

// Every accepted stack name, in any case and even empty, maps to the system stack; the refusal of
// quantum is covered above.
TEST(ParseConfig, EveryStackValueMapsToOurs) {
  for (const char* stack : {"system", "gvisor", "mixed", "lwip", "System", ""}) {
    auto c = ParseConfig(std::string(R"({"tun":{"enable":true,"device":"t","stack":")") + stack + "\"}}");
    ASSERT_TRUE(c) << stack << ": " << c.error().message();
    EXPECT_EQ(c->tun.stack, vless::core::TunStack::kSystem);
  }
}

}  // namespace
