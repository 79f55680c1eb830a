/*
 * Tests ToUapi, which turns a parsed Config into key=value lines, and DeduplicateNetworkEntries.
 * Endpoint host names are resolved through a ResolverEnv during conversion, so the tests supply
 * one with a scripted lookup. They check the exact output text, and that a failed resolution stops
 * the conversion with the lookup's own error.
 */
#include "conf/uapi.h"

#include <gtest/gtest.h>

#include "conf/fixtures.h"
#include "conf/parser.h"

namespace conf {
namespace {

using namespace conf::testing;

// Resolves the one test host name to a documentation address; literals go to the system resolver.
ResolverEnv TestResolver() {
  // Only lookup is set here; the env's other members keep their defaults.
  ResolverEnv env;
  env.lookup = [](const std::string& host) {
    if (host == "vpn.example.test") return LookupResult{LookupResult::Kind::kOk, "198.51.100.7", {}};
    return SystemLookup(host);
  };
  return env;
}

TEST(UapiTest, FullConfigurationByteForByte) {
  auto c = FromWgQuick(kFullConfig, "brenvoapp-tunnel");
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto text = ToUapi(*c, TestResolver());
  ASSERT_TRUE(text.ok()) << text.error().message();
  const std::string want =
      "private_key=" + kPrivateKeyHex + "\n"
      "listen_port=51820\n"
      "obfs_psk=" + kObfsPskHex + "\n"
      "jc=4\n"
      "jmin=40\n"
      "jmax=70\n"
      "s1=15\n"
      "s2=68\n"
      "s4=12\n"
      "h1=1234567\n"
      "h2=100-200\n"
      "h3=3\n"
      "h4=4\n"
      "i1=<b 0xf6ab3267fa><c><b 0xf6ab><t><r 10>\n"
      "i2=<b 0x01>\n"
      "j1=<b 0x02>\n"
      "itime=120\n"
      "replace_peers=true\n"
      "public_key=" + std::string(64, 'a') + "\n"
      "preshared_key=" + std::string(64, '5') + "\n"
      "endpoint=203.0.113.5:51820\n"
      "persistent_keepalive_interval=25\n"
      "replace_allowed_ips=true\n"
      "allowed_ip=0.0.0.0/0\n"
      "allowed_ip=::/0\n"
      "public_key=" + std::string(64, '1') + "\n"
      "endpoint=[2001:db8::1]:443\n"
      "persistent_keepalive_interval=0\n"
      "replace_allowed_ips=true\n"
      "allowed_ip=10.9.0.0/16\n"
      "allowed_ip=10.9.0.0/16\n"
      "public_key=" + std::string(64, '2') + "\n"
      "endpoint=198.51.100.7:51820\n"
      "persistent_keepalive_interval=0\n";
  EXPECT_EQ(*text, want);
  EXPECT_EQ(c->Peers[2].Endpoint.Host, "vpn.example.test");  // the configuration keeps the name
}

TEST(UapiTest, MinimalConfigurationHasOnlyTheKey) {
  auto c = FromWgQuick("[Interface]\nPrivateKey = " + kPrivateKey + "\nH1 = 5\n", "t");
  ASSERT_TRUE(c.ok());
  auto text = ToUapi(*c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "private_key=" + kPrivateKeyHex + "\nh1=5\n");
}

TEST(UapiTest, ResolutionFailureEndsTheConversion) {
  auto c = FromWgQuick("[Interface]\nPrivateKey = " + kPrivateKey + "\n[Peer]\nPublicKey = " + kPeerAA +
                           "\nEndpoint = gone.example.test:1\n",
                       "t");
  ASSERT_TRUE(c.ok());
  // After an hour of uptime a kOther failure is not retried, so the lookup's message reaches the
  // caller unchanged.
  ResolverEnv env;
  env.uptime = [] { return std::chrono::hours(1); };
  env.lookup = [](const std::string&) {
    return LookupResult{LookupResult::Kind::kOther, "", base::errors::New("Name or service not known")};
  };
  auto text = ToUapi(*c, env);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "Name or service not known");
}

TEST(DeduplicateTest, KeepsFirstOccurrences) {
  auto parsed = FromWgQuick("[Interface]\nPrivateKey = " + kPrivateKey +
                                "\nAddress = 10.0.0.2/24, fd00::2/64, 10.0.0.2/24, ::ffff:10.0.0.2/24, 10.0.0.2/32"
                                "\nDNS = 1.1.1.1, 8.8.8.8, ::ffff:1.1.1.1, corp, corp, 8.8.8.8"
                                "\n[Peer]\nPublicKey = " + kPeerAA +
                                "\nAllowedIPs = 10.1.0.0/16, 0.0.0.0/0, 10.1.0.0/16, ::/0, 10.1.0.0/24, ::/0"
                                "\n[Peer]\nPublicKey = " + kPeer11 + "\nAllowedIPs = 10.1.0.0/16\n",
                            "t");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // Works on a copy, so the parsed lists stay available for the size comparison below.
  Config c = *parsed;
  DeduplicateNetworkEntries(c);
  auto texts = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.String());
    return out;
  };
  EXPECT_EQ(texts(c.Interface.Addresses), (std::vector<std::string>{"10.0.0.2/24", "fd00::2/64", "10.0.0.2/32"}));
  EXPECT_EQ(texts(c.Interface.DNS), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(c.Interface.DNSSearch, (std::vector<std::string>{"corp", "corp"}));  // not network entries
  EXPECT_EQ(texts(c.Peers[0].AllowedIPs), (std::vector<std::string>{"10.1.0.0/16", "0.0.0.0/0", "::/0", "10.1.0.0/24"}));
  EXPECT_EQ(c.Peers[0].AllowedIPs.size(), parsed->Peers[0].AllowedIPs.size() - 2);
  EXPECT_EQ(texts(c.Peers[1].AllowedIPs), std::vector<std::string>{"10.1.0.0/16"});  // per peer, not across peers
}

}  // namespace
}  // namespace conf
