/*
 * Tests ParsePrefix, which accepts strict dotted IPv4 and IPv6 text with a prefix length, flags
 * which family it found and keeps the address as written. Also tests the Ipv4Prefix helpers that
 * render a prefix and give its first and last address.
 */
#include "routing/prefix.h"

#include <gtest/gtest.h>

namespace routing {
namespace {

TEST(ParsePrefix, AcceptsDottedIPv4AndKeepsHostBits) {
  struct Case {
    const char* text;
    const char* masked;
  };
  for (const Case& c : {Case{"10.1.2.3/8", "10.0.0.0/8"}, Case{"0.0.0.0/0", "0.0.0.0/0"},
                        Case{"255.255.255.255/32", "255.255.255.255/32"}, Case{"192.168.77.1/23", "192.168.76.0/23"},
                        Case{"1.2.3.4/0", "0.0.0.0/0"}}) {
    auto p = ParsePrefix(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().message();
    EXPECT_TRUE(p->ipv4) << c.text;
    EXPECT_EQ(p->prefix.Masked().String(), c.masked) << c.text;
  }
  EXPECT_EQ(ParsePrefix("10.1.2.3/8")->prefix.addr, 0x0A010203u);
}

TEST(ParsePrefix, RecognisesIPv6FormsAsNotIPv4) {
  for (const char* text : {"::/0", "2001:db8::/32", "::ffff:1.2.3.0/120", "::ffff:102:300/120", "1:2:3:4:5:6:7:8/128",
                           "fe80::1.2.3.4/64", "ABCD::/16", "1:2:3:4:5:6:1.2.3.4/96"}) {
    auto p = ParsePrefix(text);
    ASSERT_TRUE(p.ok()) << text << ": " << p.error().message();
    EXPECT_FALSE(p->ipv4) << text;
  }
}

TEST(ParsePrefix, RejectsMalformedText) {
  // Rejected forms include leading zeros in an octet or a length, signs, surrounding blanks, zone
  // suffixes, a repeated ::, and lengths past 32 or 128.
  for (const char* text :
       {"", "/", "1.2.3.4", "1.2.3/8", "1.2.3.4.5/8", "1.2.3.256/8", "01.2.3.4/8", "1.2.3.04/8", "1.2..4/8", "1.2.3.4/33",
        "1.2.3.4/08", "1.2.3.4/+8", "1.2.3.4/-1", "1.2.3.4/", "1.2.3.4/8 ", " 1.2.3.4/8", "1.2.3.4/8/8", "a.b.c.d/8",
        "1.2.3.4 /8", "host/8", "::/129", "fe80::1%eth0/64", "1::2::3/64", "1:2:3:4:5:6:7:8:9/64", "12345::/16",
        "1:2:3/48", "1:2:3:4:5:6:7::8/128", "1.2.3.4::/64", "::1.2.3.4:5/64", "1:/16", "%x/8", "1.2.3.4/99999999999"}) {
    auto p = ParsePrefix(text);
    EXPECT_FALSE(p.ok()) << '"' << text << "\" parsed";
    if (!p.ok()) {
      EXPECT_FALSE(p.error().message().empty());
    }
  }
}

TEST(Ipv4Prefix, TextFormAndRange) {
  Ipv4Prefix p{0xC0A80000u, 16};
  EXPECT_EQ(p.String(), "192.168.0.0/16");
  EXPECT_EQ(p.First(), 0xC0A80000u);
  EXPECT_EQ(p.Last(), 0xC0A8FFFFu);
  // A /0 spans the whole space whatever its address, while a /32 spans only its own address.
  Ipv4Prefix all{0x01020304u, 0};
  EXPECT_EQ(all.First(), 0u);
  EXPECT_EQ(all.Last(), 0xFFFFFFFFu);
  EXPECT_EQ((Ipv4Prefix{0x01020304u, 32}).Last(), 0x01020304u);
}

}  // namespace
}  // namespace routing
