#include "conf/adapter_id.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "conf/fixtures.h"
#include "conf/parser.h"

namespace conf {
namespace {

using namespace conf::testing;

Config Parse(const std::string& name, const std::string& peers) {
  auto c = FromWgQuick("[Interface]\nPrivateKey = " + kPrivateKey + "\nAddress = 10.8.0.2/32\n" + peers, name);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return *c;
}

const std::string kPeers = "[Peer]\nPublicKey = " + kPeerAA + "\nAllowedIPs = 10.1.0.0/16, 10.0.0.0/16\n" +
                           "[Peer]\nPublicKey = " + kPeer11 + "\nAllowedIPs = 10.0.0.0/8, ::/0, 0.0.0.0/0, 192.168.1.0/24\n";

TEST(AdapterIdTest, KnownValue) {
  // Computed independently (Python's hashlib.blake2s, the public key from `wg pubkey`); fixes the
  // label and the order of the hashed fields for good.
  Config c = Parse("brenvoapp-tunnel", kPeers);
  GUID g = DeterministicGUID(c);
  EXPECT_EQ(g.Hex(), "a6b637d0949aa8dbbf89fc1106bfbe0d");
  EXPECT_EQ(g.String(), "{D037B6A6-9A94-DBA8-BF89-FC1106BFBE0D}");
  // Sorted in place: peers by public key, allowed IPs by width, prefix length and address.
  ASSERT_EQ(c.Peers.size(), 2u);
  EXPECT_EQ(c.Peers[0].PublicKey[0], 0x11);
  std::vector<std::string> ips;
  for (const auto& a : c.Peers[0].AllowedIPs) ips.push_back(a.String());
  EXPECT_EQ(ips, (std::vector<std::string>{"0.0.0.0/0", "10.0.0.0/8", "192.168.1.0/24", "::/0"}));
}

TEST(AdapterIdTest, StableUnderReorderingAndSensitiveToContent) {
  Config base = Parse("brenvoapp-tunnel", kPeers);
  const GUID id = DeterministicGUID(base);
  // Peers and allowed IPs in another order, other interface settings: the same identity.
  Config reordered = Parse("brenvoapp-tunnel", "[Peer]\nPublicKey = " + kPeer11 +
                                                   "\nAllowedIPs = 192.168.1.0/24, ::/0, 10.0.0.0/8, 0.0.0.0/0\n"
                                                   "Endpoint = 1.2.3.4:5\n[Peer]\nPublicKey = " + kPeerAA +
                                                   "\nAllowedIPs = 10.0.0.0/16, 10.1.0.0/16\n");
  reordered.Interface.MTU = 1280;
  EXPECT_EQ(DeterministicGUID(reordered), id);
  Config again = Parse("brenvoapp-tunnel", kPeers);
  EXPECT_EQ(DeterministicGUID(again), id);

  Config renamed = Parse("brenvoapp-vless", kPeers);
  EXPECT_NE(DeterministicGUID(renamed), id);
  Config other_key = Parse("brenvoapp-tunnel", kPeers);
  other_key.Interface.PrivateKey[5] ^= 1;
  EXPECT_NE(DeterministicGUID(other_key), id);
  Config other_ip = Parse("brenvoapp-tunnel", kPeers);
  other_ip.Peers[1].AllowedIPs[0].bits = 9;
  EXPECT_NE(DeterministicGUID(other_ip), id);
  Config fewer = Parse("brenvoapp-tunnel", "[Peer]\nPublicKey = " + kPeerAA + "\nAllowedIPs = 10.1.0.0/16, 10.0.0.0/16\n");
  EXPECT_NE(DeterministicGUID(fewer), id);
  // An allowed IP moved from one peer to the other changes it too.
  Config moved = Parse("brenvoapp-tunnel", "[Peer]\nPublicKey = " + kPeerAA +
                                               "\nAllowedIPs = 10.1.0.0/16, 10.0.0.0/16, 10.0.0.0/8\n[Peer]\nPublicKey = " +
                                               kPeer11 + "\nAllowedIPs = ::/0, 0.0.0.0/0, 192.168.1.0/24\n");
  EXPECT_NE(DeterministicGUID(moved), id);
}

TEST(AdapterIdTest, TextForms) {
  GUID g;
  for (size_t i = 0; i < 16; ++i) g.bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(g.String(), "{03020100-0504-0706-0809-0A0B0C0D0E0F}");
  EXPECT_EQ(g.Hex(), "000102030405060708090a0b0c0d0e0f");
}

}  // namespace
}  // namespace conf
