/*
 * Tests for the configuration reader. FromWgQuick turns a text and a tunnel name into a Config or
 * an error. FromWgQuickWithUnknownEncoding first tries the bytes as they are, then as UTF-16.
 * InterfaceMTU and TunnelNameIsValid are also checked on their own. Most tests start from an
 * [Interface] section holding the fixture private key and append one line under test, sometimes
 * after a [Peer] with a public key. They then compare either what was stored or the exact error
 * message. Helpers render stored values as text, so each table case is one string comparison.
 */
#include "conf/parser.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "conf/fixtures.h"

namespace conf {
namespace {

using namespace conf::testing;

// Builds a key whose every byte is b. The fixture peers' keys compare equal to such keys, for
// example Filled(0xaa) for the first peer.
Key Filled(uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// Renders each prefix with String(), keeping order and duplicates, so whole lists compare as plain
// string vectors.
std::vector<std::string> Texts(const std::vector<base::IpPrefix>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.String());
  return out;
}

TEST(ParserTest, ReadsEveryKey) {
  // kFullConfig from the fixtures sets the interface and peer keys; the name passed here is
  // expected back unchanged in Config::Name.
  auto parsed = FromWgQuick(kFullConfig, "brenvoapp-tunnel");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const Config& c = *parsed;
  EXPECT_EQ(c.Name, "brenvoapp-tunnel");
  const Interface& in = c.Interface;
  EXPECT_EQ(KeyToHex(in.PrivateKey), kPrivateKeyHex);
  EXPECT_EQ(Texts(in.Addresses), (std::vector<std::string>{"10.8.0.2/32", "fd00::2/128", "10.8.0.2/32"}));
  ASSERT_EQ(in.DNS.size(), 2u);
  EXPECT_EQ(in.DNS[0].String(), "1.1.1.1");
  EXPECT_EQ(in.DNS[1].String(), "2606:4700:4700::1111");
  EXPECT_EQ(in.DNSSearch, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(in.ListenPort, 51820);
  EXPECT_EQ(in.MTU, 1380);
  EXPECT_TRUE(in.TableOff);
  EXPECT_EQ(in.PreUp, "echo pre-up");
  EXPECT_EQ(in.PostUp, "echo post-up");
  EXPECT_EQ(in.PreDown, "echo pre-down");
  EXPECT_EQ(in.PostDown, "echo post-down");
  EXPECT_EQ(in.JunkPacketCount, 4);
  EXPECT_EQ(in.JunkPacketMinSize, 40);
  EXPECT_EQ(in.JunkPacketMaxSize, 70);
  EXPECT_EQ(in.InitPacketJunkSize, 15);
  EXPECT_EQ(in.ResponsePacketJunkSize, 68);
  EXPECT_EQ(in.CookieReplyPacketJunkSize, 0);
  EXPECT_EQ(in.TransportPacketJunkSize, 12);
  EXPECT_EQ(in.InitPacketMagicHeader, "1234567");
  EXPECT_EQ(in.ResponsePacketMagicHeader, "100-200");
  EXPECT_EQ(in.UnderloadPacketMagicHeader, "3");
  EXPECT_EQ(in.TransportPacketMagicHeader, "4");
  EXPECT_EQ(in.IPackets, (std::map<std::string, std::string>{{"i1", "<b 0xf6ab3267fa><c><b 0xf6ab><t><r 10>"},
                                                               {"i2", "<b 0x01>"}}));
  EXPECT_EQ(in.JPackets, (std::map<std::string, std::string>{{"j1", "<b 0x02>"}}));
  EXPECT_EQ(in.ITime, 120u);
  EXPECT_EQ(KeyToHex(in.ObfsPsk), kObfsPskHex);

  ASSERT_EQ(c.Peers.size(), 3u);
  EXPECT_EQ(c.Peers[0].PublicKey, Filled(0xaa));
  EXPECT_EQ(c.Peers[0].PresharedKey, Filled(0x55));
  EXPECT_EQ(Texts(c.Peers[0].AllowedIPs), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(c.Peers[0].Endpoint, (Endpoint{"203.0.113.5", 51820}));
  EXPECT_EQ(c.Peers[0].PersistentKeepalive, 25);
  EXPECT_EQ(c.Peers[1].PublicKey, Filled(0x11));
  // A peer that sets no PresharedKey is expected to hold a key for which IsZero is true, not to
  // fail.
  EXPECT_TRUE(IsZero(c.Peers[1].PresharedKey));
  EXPECT_EQ(c.Peers[1].Endpoint, (Endpoint{"2001:db8::1", 443}));
  EXPECT_EQ(c.Peers[1].PersistentKeepalive, 0);
  EXPECT_EQ(c.Peers[2].PublicKey, Filled(0x22));
  // A peer with no AllowedIPs line is accepted and keeps an empty list.
  EXPECT_TRUE(c.Peers[2].AllowedIPs.empty());
  EXPECT_EQ(c.Peers[2].Endpoint, (Endpoint{"vpn.example.test", 51820}));
}

TEST(ParserTest, MinimalConfigGetsDefaults) {
  // With only a private key, the reader itself stores MTU 1420. ObfsPsk stays unset and there are
  // no peers.
  auto c = FromWgQuick("[Interface]\nPrivateKey=" + kPrivateKey, "t");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Interface.MTU, 1420);
  EXPECT_FALSE(c->Interface.TableOff);
  EXPECT_TRUE(IsZero(c->Interface.ObfsPsk));
  EXPECT_TRUE(c->Peers.empty());
}

// When ObfsPsk is set, the cases expect InterfaceMTU to subtract 60 and the S4 value from the
// configured MTU, or from 1420 when unset. A result under 1280 is raised to 1280, unless the
// configured MTU was already below 1280. Traced: 1420-60-11 gives 1349, 1320-60-30 gives 1230 and
// so 1280, 1300-60 gives 1240 and so 1280, and 9000-60-100 gives 8840. Without ObfsPsk, S4 has no
// effect.
TEST(ParserTest, InterfaceMTULeavesRoomForObfuscation) {
  struct Case {
    std::string lines;
    uint16_t want;
  } cases[] = {
      {"", 1420},
      {"MTU = 1380\nS4 = 12", 1380},                                      // no obfuscation: as configured
      {"ObfsPsk = " + kObfsPsk, 1360},                                     // 1420 - 60
      {"ObfsPsk = " + kObfsPsk + "\nS4 = 11", 1349},                       // and the transport padding
      {"ObfsPsk = " + kObfsPsk + "\nMTU = 1320\nS4 = 30", 1280},          // not below IPv6's minimum
      {"ObfsPsk = " + kObfsPsk + "\nMTU = 1300", 1280},
      {"ObfsPsk = " + kObfsPsk + "\nMTU = 1200", 1200},                    // already below it: kept
      {"ObfsPsk = " + kObfsPsk + "\nMTU = 9000\nS4 = 100", 8840},
  };
  for (const auto& tc : cases) {
    auto c = FromWgQuick("[Interface]\nPrivateKey=" + kPrivateKey + "\n" + tc.lines, "t");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(InterfaceMTU(c->Interface), tc.want) << tc.lines;
  }
  // The parser stores 1420 for an absent MTU, but a bare Interface holds 0, so InterfaceMTU must
  // also map 0 to 1420.
  Interface unset;  // MTU 0: the default
  EXPECT_EQ(InterfaceMTU(unset), 1420);
}

// One accepted line, whether it must follow a [Peer] header, and the expected rendering produced
// by Stored.
struct AcceptedCase {
  const char* line;
  bool peer;
  std::string want;  // text form of what was stored
};

std::string Stored(const Config& c, const AcceptedCase& tc) {
  std::string key(tc.line, std::string_view(tc.line).find('='));
  while (!key.empty() && key.back() == ' ') key.pop_back();
  if (tc.peer) {
    const Peer& p = c.Peers.at(0);
    if (key == "AllowedIPs") {
      std::string out;
      for (const auto& a : p.AllowedIPs) out += (out.empty() ? "" : ",") + a.String() + "(" + std::to_string(a.addr.len) + ")";
      return out;
    }
    if (key == "Endpoint") return p.Endpoint.Host + " " + std::to_string(p.Endpoint.Port);
    if (key == "PersistentKeepalive") return std::to_string(p.PersistentKeepalive);
  }
  const Interface& in = c.Interface;
  if (key == "Address") return in.Addresses.at(0).String() + "(" + std::to_string(in.Addresses.at(0).addr.len) + ")";
  if (key == "Table") return in.TableOff ? "off" : "on";
  if (key == "H1") return in.InitPacketMagicHeader;
  if (key == "MTU") return std::to_string(in.MTU);
  if (key == "ListenPort") return std::to_string(in.ListenPort);
  if (key == "Jc") return std::to_string(in.JunkPacketCount);
  if (key == "I1" || key == "J3" || key == "ITime")
    return std::to_string(in.IPackets.size() + in.JPackets.size()) + "/" + std::to_string(in.ITime);
  if (key == "ObfsPsk" || key == "OBFSPSK") return KeyToHex(in.ObfsPsk);
  return "?";
}

TEST(ParserTest, AcceptsValueForms) {
  const AcceptedCase cases[] = {
      {"Address = 10.0.0.2", false, "10.0.0.2/32(4)"},
      {"Address = ::ffff:10.0.0.2/24", false, "10.0.0.2/24(4)"},
      {"Address = fd00::2", false, "fd00::2/128(16)"},
      {"Address = 10.0.0.2/0", false, "10.0.0.2/0(4)"},
      {"AllowedIPs = 10.0.0.0/8 , fd00::/64,::ffff:0:0/32", true, "10.0.0.0/8(4),fd00::/64(16),0.0.0.0/32(4)"},
      {"Endpoint = [::]:1", true, ":: 1"},
      {"Endpoint = [fe80::1%eth0]:51820", true, "fe80::1%eth0 51820"},
      {"Endpoint = [::1]:0", true, "::1 0"},
      {"Endpoint = vpn.example.test:65535", true, "vpn.example.test 65535"},
      {"PersistentKeepalive = off", true, "0"},
      {"PersistentKeepalive = +25", true, "25"},
      {"Table = auto", false, "on"},
      {"Table = main", false, "on"},
      {"Table = 4294967295", false, "on"},
      {"Table = off", false, "off"},
      {"H1 = 100-200", false, "100-200"},
      {"H1 = 0-4294967295", false, "0-4294967295"},
      {"H1 = 7", false, "7"},
      {"MTU = 576", false, "576"},
      {"MTU = 65535", false, "65535"},
      {"ListenPort = 0", false, "0"},
      {"Jc = 65535", false, "65535"},
      {"I1 =", false, "0/0"},
      {"J3 =", false, "0/0"},
      {"ITime =", false, "0/0"},
      {"ITime = 4294967295", false, "0/4294967295"},
      {"OBFSPSK = " "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=", false, kObfsPskHex},
  };
  for (const auto& tc : cases) {
    std::string text = "[Interface]\nPrivateKey = " + kPrivateKey + "\n";
    if (tc.peer) text += "[Peer]\nPublicKey = " + kPeerAA + "\n";
    text += tc.line;
    auto c = FromWgQuick(text, "t");
    ASSERT_TRUE(c.ok()) << tc.line << ": " << c.error().message();
    EXPECT_EQ(Stored(*c, tc), tc.want) << tc.line;
  }
}

struct RejectedCase {
  std::string text;      // appended to a valid [Interface] with a private key ("@peer " prefix: after a [Peer])
  std::string message;   // the whole error message
  // False for errors that, by the check below, are not ParseErrors: those reported by the number
  // parsers.
  bool parse_error = true;
};

TEST(ParserTest, RejectsWithReasonAndOffendingText) {
  const RejectedCase cases[] = {
      {"MTU = 100", R"(Invalid MTU: "100")"},
      {"MTU = 65536", R"(Invalid MTU: "65536")"},
      {"Address = 10.0.0.2/33", R"(Invalid network prefix length: "10.0.0.2/33")"},
      {"Address = ::ffff:10.0.0.2/33", R"(Invalid network prefix length: "::ffff:10.0.0.2/33")"},
      {"Address = fd00::1/129", R"(Invalid network prefix length: "fd00::1/129")"},
      {"Address = 10.0.0.2/", R"(Invalid network prefix length: "10.0.0.2/")"},
      {"Address = 10.0.0.2/-1", R"(Invalid network prefix length: "10.0.0.2/-1")"},
      {"Address = 10.0.0.256/24", R"(Invalid IP address: "10.0.0.256/24")"},
      {"Address = fe80::1%eth0", R"(Invalid IP address: "fe80::1%eth0")"},
      {"@peer AllowedIPs = 10.0.0.0/8,, 10.1.0.0/16", R"(Two commas in a row: "10.0.0.0/8,, 10.1.0.0/16")"},
      {"@peer AllowedIPs = 10.0.0.0/8,", R"(Two commas in a row: "10.0.0.0/8,")"},
      {"DNS = 1.1.1.1, ,8.8.8.8", R"(Two commas in a row: "1.1.1.1, ,8.8.8.8")"},
      {"@peer Endpoint = fe80::1:51820", R"(Brackets must contain an IPv6 address: "fe80::1")"},
      {"@peer Endpoint = [1.2.3.4]:51820", R"(Brackets must contain an IPv6 address: "[1.2.3.4]")"},
      {"@peer Endpoint = [fe80::1:51820", R"(Brackets must contain an IPv6 address: "[fe80::1")"},
      {"@peer Endpoint = [:]:1", R"(Brackets must contain an IPv6 address: "[:]")"},
      {"@peer AllowedIPs = ::ffff:0:0/96", R"(Invalid network prefix length: "::ffff:0:0/96")"},
      {"@peer Endpoint = [fe80::zz%eth0]:1", R"(Brackets must contain an IPv6 address: "[fe80::zz%eth0]")"},
      {"@peer Endpoint = vpn.example.test", R"(Missing port from endpoint: "vpn.example.test")"},
      {"@peer Endpoint = :51820", R"(Invalid endpoint host: "")"},
      {"@peer Endpoint = vpn.example.test:70000", R"(Invalid port: "70000")"},
      {"@peer PersistentKeepalive = 65536", R"(Invalid persistent keepalive: "65536")"},
      {"ListenPort = -1", R"(Invalid port: "-1")"},
      {"H1 = 100-50", R"(Invalid initPacketMagicHeader range: min > max: "100-50")"},
      {"H2 = x-5", R"(Invalid responsePacketMagicHeader min value: "x-5")"},
      {"H2 = -5", R"(Invalid responsePacketMagicHeader min value: "-5")"},
      {"H3 = 5-4294967296", R"(Invalid underloadPacketMagicHeader max value: "5-4294967296")"},
      {"H3 = 5-6-7", R"(Invalid underloadPacketMagicHeader max value: "5-6-7")"},
      {"H4 = 4294967296", R"(Invalid transportPacketMagicHeader: "4294967296")"},
      {"H4 = abc", R"(Invalid transportPacketMagicHeader: "abc")"},
      {"Jc =", R"(Key must have a value: "Jc =")"},
      {"@peer Endpoint =   # none", R"(Key must have a value: "Endpoint =")"},
      {"Jc = 70000", R"(Invalid junkPacketCount: "70000")"},
      {"Jmin = 65536", R"(Invalid junkPacketMinSize: "65536")"},
      {"S3 = -1", R"(Invalid cookieReplyPacketJunkSize: "-1")"},
      {"ObfsPsk = " + kKey31Bytes, "Keys must decode to exactly 32 bytes: \"" + kKey31Bytes + "\""},
      {"ObfsPsk = " + kKey33Bytes, "Keys must decode to exactly 32 bytes: \"" + kKey33Bytes + "\""},
      {"@peer PresharedKey = abc", R"(Invalid key: illegal base64 data at input byte 0: "abc")"},
      {"@peer PresharedKey = ab!dabcd", R"(Invalid key: illegal base64 data at input byte 2: "ab!dabcd")"},
      {"@peer PresharedKey = ab=d", R"(Invalid key: illegal base64 data at input byte 2: "ab=d")"},
      {"@peer PresharedKey = abc=abcd", R"(Invalid key: illegal base64 data at input byte 4: "abc=abcd")"},
      {"Foo = 1", R"(Invalid key for [Interface] section: "foo")"},
      {"PublicKey = " + kPeerAA, R"(Invalid key for [Interface] section: "publickey")"},
      {"I6 = x", R"(Invalid key for [Interface] section: "i6")"},
      {"@peer Bar = 1", R"(Invalid key for [Peer] section: "bar")"},
      {"@peer I1 = <b 0x01>", R"(Invalid key for [Peer] section: "i1")"},
      {"Address", R"(Config key is missing an equals separator: "Address")"},
      {"@peer AllowedIPs = 0.0.0.0/0\n[Peer]\nEndpoint = 1.2.3.4:5", R"(All peers must have public keys: "[none specified]")"},
      // The number parser's own errors, not ParseErrors.
      {"MTU = abc", R"(strconv.Atoi: parsing "abc": invalid syntax)", false},
      {"ListenPort = 99999999999999999999", R"(strconv.Atoi: parsing "99999999999999999999": value out of range)", false},
      {"@peer PersistentKeepalive = often", R"(strconv.Atoi: parsing "often": invalid syntax)", false},
      {"@peer Endpoint = host:port", R"(strconv.Atoi: parsing "port": invalid syntax)", false},
      {"S1 = 1.5", R"(strconv.Atoi: parsing "1.5": invalid syntax)", false},
      // Only valid UTF-8 white space is trimmed: an overlong form of a blank stays in the value.
      {"MTU = 1420\xC0\xA0", R"(strconv.Atoi: parsing "1420\xc0\xa0": invalid syntax)", false},
      {"Table = foo", R"(strconv.ParseUint: parsing "foo": invalid syntax)", false},
      {"Table = 4294967296", R"(strconv.ParseUint: parsing "4294967296": value out of range)", false},
      {"ITime = 4294967296", R"(itime parse uint32: strconv.ParseUint: parsing "4294967296": value out of range)", false},
  };
  for (const auto& tc : cases) {
    std::string text = "[Interface]\nPrivateKey = " + kPrivateKey + "\n";
    std::string tail = tc.text;
    // rfind at position 0 tests for the prefix. After the [Peer] header is added, the six
    // characters of "@peer " are cut from the line.
    if (tail.rfind("@peer ", 0) == 0) {
      text += "[Peer]\nPublicKey = " + kPeerAA + "\n";
      tail = tail.substr(6);
    }
    // A newline is appended, so every line under test ends with one.
    auto c = FromWgQuick(text + tail + "\n", "t");
    ASSERT_FALSE(c.ok()) << tc.text;
    EXPECT_EQ(c.error().message(), tc.message) << tc.text;
    EXPECT_EQ(base::errors::As<ParseError>(c.error()) != nullptr, tc.parse_error) << tc.text;
  }
}

// For ITime the number error is wrapped: the outer message gains an itime prefix, while cause()
// still returns the number parser's own error.
TEST(ParserTest, ItimeNumberErrorStaysTheCause) {
  auto c = FromWgQuick("[Interface]\nPrivateKey = " + kPrivateKey + "\nITime = x\n", "t");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().cause().message(), R"(strconv.ParseUint: parsing "x": invalid syntax)");
}

// Rules on the whole text. A key line before any section header fails. An empty text, or one
// without PrivateKey, fails for the interface. A [Peer] with no keys fails for its missing public
// key. A header with a space before its closing bracket is not a header; it is read as a key line
// without '='.
TEST(ParserTest, RejectsWholeTexts) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"PrivateKey = " + kPrivateKey, "Line must occur in a section: \"PrivateKey = " + kPrivateKey + "\""},
      {"", R"(An interface must have a private key: "[none specified]")"},
      {"[Interface]\nAddress = 10.0.0.1\n", R"(An interface must have a private key: "[none specified]")"},
      {"[Peer]\nPublicKey = " + kPeerAA, R"(An interface must have a private key: "[none specified]")"},
      {"[Interface]\nPrivateKey = " + kPrivateKey + "\n[Peer]\n", R"(All peers must have public keys: "[none specified]")"},
      {"[Interface]\nPrivateKey = " + kPrivateKey + "\n[Interface ]\n", R"(Config key is missing an equals separator: "[Interface ]")"},
  };
  for (const auto& tc : cases) {
    auto c = FromWgQuick(tc.text, "t");
    ASSERT_FALSE(c.ok()) << tc.text;
    EXPECT_EQ(c.error().message(), tc.message) << tc.text;
  }
}

TEST(ParserTest, SectionsCanInterleave) {
  // An [Interface] after a peer closes that peer; keys after it go to the interface again.
  auto c = FromWgQuick("[Peer]\nPublicKey = " + kPeerAA + "\n[Interface]\nPrivateKey = " + kPrivateKey +
                           "\n[Peer]\nPublicKey = " + kPeer11 + "\n[Interface]\nListenPort = 7\n",
                       "t");
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Peers keep their text order across the interleaved sections.
  ASSERT_EQ(c->Peers.size(), 2u);
  EXPECT_EQ(c->Peers[0].PublicKey, Filled(0xaa));
  EXPECT_EQ(c->Peers[1].PublicKey, Filled(0x11));
  EXPECT_EQ(c->Interface.ListenPort, 7);
}

// TunnelNameIsValid and FromWgQuick must agree on every name. The cases allow 1 to 32 characters
// drawn from letters, digits and _=+.-. They reject com1 to com9, lpt5, nul and con in any letter
// case, but accept com10 and com1.txt. Spaces, /, \, :, $, control bytes and non-ASCII bytes are
// rejected.
TEST(ParserTest, TunnelNames) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"brenvoapp-tunnel", true},
      {"a", true},
      {"A_b=c+d.e-F9", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"", false},
      {"com1", false},
      {"COM9", false},
      {"Lpt5", false},
      {"nul", false},
      {"con", false},
      {"com10", true},
      {"com1.txt", true},
      {"my tunnel", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a$", false},
      {"a\tb", false},
      {"a\x01", false},
      {"t\xc3\xa9st", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(TunnelNameIsValid(tc.name), tc.valid) << tc.name;
    auto c = FromWgQuick("[Interface]\nPrivateKey = " + kPrivateKey, tc.name);
    EXPECT_EQ(c.ok(), tc.valid) << tc.name;
    if (!tc.valid) {
      EXPECT_EQ(c.error().message(), "Tunnel name is not valid: " + base::Quote(tc.name));
    }
  }
}

// Encodes each byte of an ASCII string as one 16-bit unit in the chosen byte order, after an
// optional 0xFEFF mark. The output is twice the input length, plus two bytes when the mark is
// added.
std::string Utf16(std::string_view ascii, bool little_endian, bool bom) {
  std::string out;
  auto unit = [&](uint16_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xff);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  };
  if (bom) unit(0xFEFF);
  for (char c : ascii) unit(static_cast<uint8_t>(c));
  return out;
}

// The text uses CRLF line ends and ends with an ObfsPsk line, so a matching ObfsPsk shows the text
// was read through to its end. Both byte orders are accepted with or without a mark.
TEST(ParserTest, FallsBackToOtherEncodings) {
  const std::string text = "[Interface]\r\nPrivateKey = " + kPrivateKey + "\r\nObfsPsk = " + kObfsPsk + "\r\n";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"as is", text},
      {"UTF-16 LE with BOM", Utf16(text, true, true)},
      {"UTF-16 BE with BOM", Utf16(text, false, true)},
      {"UTF-16 BE", Utf16(text, false, false)},
      {"UTF-16 LE", Utf16(text, true, false)},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(tc.bytes.empty());
    auto c = FromWgQuickWithUnknownEncoding(tc.bytes, "t");
    ASSERT_TRUE(c.ok()) << tc.what << ": " << c.error().message();
    EXPECT_EQ(KeyToHex(c->Interface.ObfsPsk), kObfsPskHex) << tc.what;
  }
  // The UTF-16 text itself is not a configuration.
  EXPECT_FALSE(FromWgQuick(Utf16(text, true, true), "t").ok());
}

// Three byte forms of a text that fails on its MTU: plain, UTF-16 LE with a mark, and UTF-16 BE
// without one plus a stray byte that makes its length odd. In each case the fallback reports the
// same message as parsing the raw bytes directly, so when every attempt fails, the first, direct
// attempt's error is returned.
TEST(ParserTest, UndecodableTextGivesTheFirstError) {
  const std::string bad = "[Interface]\nPrivateKey = " + kPrivateKey + "\nMTU = 100\n";
  for (const std::string& bytes : {bad, Utf16(bad, true, true), Utf16(bad, false, false) + "x"}) {
    auto direct = FromWgQuick(bytes, "t");
    auto c = FromWgQuickWithUnknownEncoding(bytes, "t");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), direct.error().message());
  }
  // For the plain text, that first error is the MTU check.
  auto c = FromWgQuickWithUnknownEncoding(bad, "t");
  EXPECT_EQ(c.error().message(), R"(Invalid MTU: "100")");
}

}  // namespace
}  // namespace conf
