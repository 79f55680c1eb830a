// The TUN inbound's parts that need no adapter: packet rewriting, rules and groups, DNS messages.
#include <gtest/gtest.h>

#include "vless/core/dns.h"
#include "vless/core/packet.h"
#include "vless/core/router.h"

namespace {

namespace packet = vless::core::packet;
using vless::core::Decision;

// Dereferences the parse result without a check, so callers pass only valid literals.
base::IpAddr Ip(const char* s) { return *base::IpAddr::Parse(s); }

// The checksum over a transport segment with its pseudo-header: 0 when valid.
uint16_t L4Check(const packet::IpPacket& p) {
  // n is 4 for IPv4 and 16 for IPv6, the length of each address in the pseudo-header.
  size_t n = p.addr_len();
  // The pseudo-header sum covers source and destination bytes, the protocol number and the segment
  // length. It then seeds the sum over the segment itself.
  uint32_t pseudo = packet::Sum(p.src_bytes(), n, packet::Sum(p.dst_bytes(), n)) + p.proto + static_cast<uint32_t>(p.l4_len);
  // A segment whose checksum field is correct sums to 0xffff once folded, so its complement is 0.
  // Over a segment whose field is still zero, the result is instead the value to store there.
  return static_cast<uint16_t>(~packet::Fold(packet::Sum(p.l4, p.l4_len, pseudo)));
}

// A TCP segment carrying "hello" from src:40123 to dst:443, checksums valid.
std::vector<uint8_t> TcpPacket(const char* src = "172.19.0.1", const char* dst = "93.184.216.34") {
  base::IpAddr s = Ip(src), d = Ip(dst);
  // The IP header is 20 bytes for IPv4 and 40 for IPv6. With a 20-byte TCP header and 5 bytes of
  // data, the packet is 45 or 65 bytes long.
  size_t header = s.Is4() ? 20 : 40;
  std::vector<uint8_t> p(header + 20 + 5);
  if (s.Is4()) {
    // Version 4, header length 5 words (20 bytes).
    p[0] = 0x45;
    packet::Store16(&p[2], static_cast<uint16_t>(p.size()));
    p[8] = 64;
    p[9] = packet::kTCP;
    std::memcpy(&p[12], s.bytes.data(), 4);
    std::memcpy(&p[16], d.bytes.data(), 4);
    // The vector starts zeroed, so the header checksum field is still 0 while it is summed, as the
    // checksum needs.
    packet::Store16(&p[10], static_cast<uint16_t>(~packet::Fold(packet::Sum(p.data(), 20))));
  } else {
    p[0] = 0x60;
    // IPv6 payload length: 20 TCP header bytes plus 5 bytes of data.
    packet::Store16(&p[4], 25);
    p[6] = packet::kTCP;
    p[7] = 64;
    std::memcpy(&p[8], s.bytes.data(), 16);
    std::memcpy(&p[24], d.bytes.data(), 16);
  }
  uint8_t* t = &p[header];
  packet::Store16(t, 40123);
  packet::Store16(t + 2, 443);
  // Data offset of 5 words, so the TCP header is 20 bytes with no options.
  t[12] = 0x50;
  // Flags PSH and ACK.
  t[13] = 0x18;
  std::memcpy(t + 20, "hello", 5);
  packet::IpPacket v;
  EXPECT_TRUE(packet::Parse(p, v));
  // Offset 16 is the TCP checksum field. It is still 0 when L4Check runs, so the stored value
  // makes the whole segment sum valid.
  packet::Store16(t + 16, L4Check(v));
  return p;
}

TEST(Packet, RewriteKeepsChecksumsValidInBothFamilies) {
  struct Case {
    const char *src, *dst, *peer, *self;
  } cases[] = {
      {"172.19.0.1", "93.184.216.34", "172.19.0.2", "172.19.0.1"},
      {"fd21::210:1", "2001:db8:ffff::1", "fe80::2", "fe80::1"},
      {"::ffff:10.0.0.1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "fe80::2", "fe80::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    auto p = TcpPacket(c.src, c.dst);
    packet::IpPacket v;
    ASSERT_TRUE(packet::Parse(p, v));
    ASSERT_EQ(L4Check(v), 0);
    // A non-IPv4 source is expected as the V6 address of its 16 bytes, which is how an IPv6 packet
    // reports its source.
    EXPECT_EQ(v.src(), Ip(c.src).Is4() ? Ip(c.src) : base::IpAddr::V6(Ip(c.src).bytes.data()));
    // Rewrite replaces both addresses and ports in place. The checks that follow need both
    // checksums to stay valid after it.
    packet::Rewrite(v, Ip(c.peer), 10007, Ip(c.self), 36001);
    EXPECT_EQ(v.src(), Ip(c.peer));
    EXPECT_EQ(v.dst(), Ip(c.self));
    EXPECT_EQ(v.dport(), 36001);
    if (v.version == 4) {
      // An IPv4 header summed together with a correct checksum folds to 0xffff.
      EXPECT_EQ(packet::Fold(packet::Sum(p.data(), 20)), 0xffff);  // IP header checksum
    }
    EXPECT_EQ(L4Check(v), 0);
    packet::Rewrite(v, Ip(c.src), 40123, Ip(c.dst), 443);
    // The packet is compared with a freshly built one, so the rewrite and its reversal must
    // restore every byte, both checksums included.
    EXPECT_EQ(p, TcpPacket(c.src, c.dst));  // and back, bit for bit
  }
}

TEST(Packet, BuildUdpAndRefuseWhatIsNotAWholeSegment) {
  std::string payload = "answer";
  std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(payload.data()), 6};
  for (auto [from, to] : {std::pair{"10.220.0.1", "172.19.0.1"}, std::pair{"fd21::220:1", "fd21::210:1"}}) {
    SCOPED_TRACE(from);
    auto p = packet::BuildUDP(Ip(from), 53, Ip(to), 5353, bytes);
    packet::IpPacket v;
    ASSERT_TRUE(packet::Parse(p, v));
    EXPECT_EQ(v.proto, packet::kUDP);
    EXPECT_EQ(v.src(), Ip(from));
    EXPECT_EQ(v.sport(), 53);
    // 8 bytes of UDP header plus the 6-byte payload.
    EXPECT_EQ(v.l4_len, 14u);
    EXPECT_EQ(L4Check(v), 0);
    if (v.version == 4) {
      EXPECT_EQ(packet::Fold(packet::Sum(p.data(), 20)), 0xffff);
    }
  }
  // Addresses of different families yield an empty packet rather than an error.
  EXPECT_TRUE(packet::BuildUDP(Ip("10.0.0.1"), 1, Ip("fe80::1"), 2, bytes).empty());  // mixed families
  // The whole IPv6 packet would be 40 + 8 + 65488 = 65536 bytes, one more than 16 bits can count,
  // so nothing is built.
  EXPECT_TRUE(packet::BuildUDP(Ip("fe80::2"), 1, Ip("fe80::1"), 2, std::vector<uint8_t>(65535 - 47)).empty());

  packet::IpPacket v;
  auto frag = TcpPacket();
  // Byte 6 of the IPv4 header holds the flags; 0x20 is "more fragments", and Parse refuses it.
  frag[6] = 0x20;  // more fragments
  EXPECT_FALSE(packet::Parse(frag, v));
  auto shorter = TcpPacket();
  // 30 bytes leave only 10 of the 20-byte TCP header, while the total length field still says 45.
  shorter.resize(30);
  EXPECT_FALSE(packet::Parse(shorter, v));
  auto v6_as_v4 = TcpPacket();
  v6_as_v4[0] = 0x60;
  EXPECT_FALSE(packet::Parse(v6_as_v4, v));
  auto extension = TcpPacket("fd21::210:1", "fd21::220:1");
  // Next header 0 is hop-by-hop. Parse refuses any extension header rather than walking it.
  extension[6] = 0;  // a hop-by-hop header first
  EXPECT_FALSE(packet::Parse(extension, v));
  auto longer = TcpPacket("fd21::210:1", "fd21::220:1");
  // 26 is one more than the 25 payload bytes present.
  packet::Store16(&longer[4], 26);  // payload length beyond the packet
  EXPECT_FALSE(packet::Parse(longer, v));
}

TEST(Router, RulesGroupsAndModes) {
  auto config = vless::core::ParseConfig(R"({
    "proxies": [
      {"name": "down", "type": "vless", "server": "10.0.0.1", "port": 1, "uuid": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"name": "up", "type": "vless", "server": "10.0.0.2", "port": 1, "uuid": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}],
    "proxy-groups": [
      {"name": "auto", "type": "fallback", "proxies": ["down", "up"]},
      {"name": "pick", "type": "select", "proxies": ["auto", "DIRECT"]}],
    "rules": ["DOMAIN,exact.test,DIRECT", "DOMAIN-SUFFIX,block.test,REJECT", "DOMAIN-KEYWORD,direct,DIRECT",
              "IP-CIDR,10.9.0.0/16,REJECT", "GEOIP,private,DIRECT", "MATCH,pick"]})");
  ASSERT_TRUE(config) << config.error().message();
  std::vector<vless::core::ResolvedProxy> proxies;
  // Each proxy is paired with its server literal parsed as an address.
  for (const auto& p : config->proxies) proxies.push_back({p, *base::IpAddr::Parse(p.server)});
  // The predicate marks "down" as unreachable, which the fallback group has to skip.
  vless::core::Router router(*config, proxies, [](const auto& p) { return p.config.name != "down"; });
  auto ip = [](const char* s) { return *base::IpAddr::Parse(s); };
  struct {
    const char* ip;
    const char* domain;
    Decision::Kind kind;
    const char* proxy;
  } cases[] = {
      {"1.1.1.1", "exact.test", Decision::kDirect, ""},
      {"1.1.1.1", "sub.exact.test", Decision::kProxy, "up"},
      {"1.1.1.1", "a.block.test", Decision::kReject, ""},
      {"1.1.1.1", "block.test", Decision::kReject, ""},
      {"1.1.1.1", "notblock.test", Decision::kProxy, "up"},
      {"1.1.1.1", "my-direct-host", Decision::kDirect, ""},
      {"10.9.1.1", "", Decision::kReject, ""},
      {"192.168.1.1", "", Decision::kDirect, ""},
      {"8.8.8.8", "", Decision::kProxy, "up"},  // fallback skips the unreachable first member
  };
  for (const auto& c : cases) {
    Decision d = router.Decide(ip(c.ip), c.domain);
    EXPECT_EQ(d.kind, c.kind) << c.ip << " " << c.domain;
    if (c.kind == Decision::kProxy) {
      EXPECT_EQ(d.proxy->config.name, c.proxy) << c.ip << " " << c.domain;
    }
  }
  config->mode = vless::core::Mode::kDirect;
  // Direct mode ignores every rule: even a destination that MATCH would proxy goes direct.
  EXPECT_EQ(vless::core::Router(*config, proxies, [](const auto&) { return true; }).Decide(ip("8.8.8.8"), "").kind,
            Decision::kDirect);
  config->mode = vless::core::Mode::kGlobal;
  // Global mode sends even a private address to a proxy. With every proxy reachable it is "down",
  // the first one listed.
  EXPECT_EQ(vless::core::Router(*config, proxies, [](const auto&) { return true; }).Decide(ip("192.168.1.1"), "").proxy->config.name,
            "down");
}

std::vector<uint8_t> Query(const std::string& name, uint16_t type) {
  // ID 0x1234, flags 0x0100 (recursion desired), one question and no other records.
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Each dot-separated label is written as its length byte followed by its characters, so "a.b"
  // becomes 1 'a' 1 'b'.
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The root label 0, then the type as 0 and its low byte (so only types below 256 fit), then
  // class IN (0, 1).
  q.insert(q.end(), {0, 0, static_cast<uint8_t>(type), 0, 1});
  return q;
}

TEST(Dns, FakeIpAnswersAndRemembersTheDomain) {
  vless::core::DnsConfig config;
  config.enable = true;
  config.mode = vless::core::DnsMode::kFakeIp;
  config.fake_ip_range = *vless::core::ParseCidr("198.18.0.1/16");
  vless::core::Resolver r(config, {});
  auto a = r.Handle(Query("Video.Example.test", 1));
  ASSERT_TRUE(a);
  auto q = vless::core::ParseDnsQuestion(*a);
  ASSERT_TRUE(q);
  // The name was asked for in mixed case but is answered and remembered in lowercase.
  EXPECT_EQ(q->name, "video.example.test");
  // The answer keeps the query's ID, and its first flags byte has the response bit 0x80 set.
  EXPECT_EQ((*a)[0], 0x12);
  EXPECT_EQ((*a)[2] & 0x80, 0x80);
  auto ips = vless::core::ParseDnsAnswerAddresses(*a);
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_TRUE(r.IsFake(ips[0]));
  EXPECT_EQ(r.DomainOf(ips[0]), "video.example.test");
  auto again = vless::core::ParseDnsAnswerAddresses(*r.Handle(Query("video.example.test", 1)));
  // The same name gets the same fake address again, while a different name gets a different one.
  EXPECT_EQ(again, ips);
  auto other = vless::core::ParseDnsAnswerAddresses(*r.Handle(Query("other.test", 1)));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(other[0], ips[0]);
  EXPECT_FALSE(r.IsFake(*base::IpAddr::Parse("10.0.0.1")));

  // A name has only its fake IPv4 address: AAAA is answered without records, never forwarded.
  auto aaaa = r.Handle(Query("video.example.test", 28));
  ASSERT_TRUE(aaaa);
  // The low nibble of byte 3 is RCODE, and ANCOUNT sits at offset 6.
  EXPECT_EQ((*aaaa)[3] & 0x0f, 0);                      // no error
  EXPECT_EQ(vless::core::packet::Load16(&(*aaaa)[6]), 0);  // no answers
  EXPECT_EQ(vless::core::ParseDnsQuestion(*aaaa)->type, 28);
}

TEST(Dns, AnswerAddressesOfBothFamilies) {
  auto m = Query("dual.test", 28);
  // Flags 0x8180 mark a response with recursion desired and available.
  m[2] = 0x81, m[3] = 0x80;
  // Byte 7 is the low byte of ANCOUNT; QDCOUNT stays 1 from Query.
  m[7] = 2;  // two answers: AAAA then A
  // Each record starts with the pointer 0xc00c to the question name at offset 12, then type, class
  // IN, TTL 60 and the data length (16 here, 4 in the A record).
  uint8_t aaaa[28] = {0xc0, 0x0c, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0xfd, 0x21, 0, 0, 0, 0, 0x02, 0x20, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t a[16] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 220, 0, 1};
  m.insert(m.end(), aaaa, aaaa + sizeof aaaa);
  m.insert(m.end(), a, a + sizeof a);
  auto ips = vless::core::ParseDnsAnswerAddresses(m);
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[0].String(), "fd21:0:0:220::1");
  EXPECT_EQ(ips[1].String(), "10.220.0.1");
  // Three bytes of the A record's address are cut, so only the AAAA record is whole.
  m.resize(m.size() - 3);  // the A record cut short: only the whole one is read
  EXPECT_EQ(vless::core::ParseDnsAnswerAddresses(m).size(), 1u);
}

TEST(Dns, MalformedMessagesAreNotAnswered) {
  vless::core::DnsConfig config;
  config.mode = vless::core::DnsMode::kFakeIp;
  config.fake_ip_range = *vless::core::ParseCidr("198.18.0.1/16");
  vless::core::Resolver r(config, {});
  // An empty message, one shorter than the 12-byte header, and a question whose 63-byte label has
  // only one byte behind it.
  std::vector<std::vector<uint8_t>> bad = {{}, {1, 2, 3}, {0x12, 0x34, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 63, 'a'}};
  auto response = Query("x.test", 1);
  // Setting the response bit turns an otherwise valid query into a message that Handle does not
  // answer.
  response[2] |= 0x80;
  bad.push_back(response);
  for (const auto& m : bad) EXPECT_FALSE(r.Handle(m));
}

}  // namespace
