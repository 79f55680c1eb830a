/*
 * Table tests of IpAddr and IpPrefix parsing and canonical text. A nullptr expectation means the
 * input must be refused. Address rows also fix the byte length, 4 or 16. Prefix rows also give the
 * text after Masked() clears the host bits.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// IPv6 text is lower-cased, and the longest run of two or more zero groups becomes "::", taking
// the first run on a tie. A lone zero group is written as 0. A dotted quad is accepted only as the
// last 32 bits and is printed back as two hex groups, except after ::ffff:. Zones, IPv4 leading
// zeros and spaces are refused.
TEST(IpAddrTest, ParseAndText) {
  struct {
    const char* in;
    const char* out;  // nullptr: refused
    int len;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16},  // the first of two equal zero runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 16},  // a single zero group stays
      {"::", "::", 16},
      {"::1", "::1", 16},
      {"fe80::", "fe80::", 16},
      {"::ffff:192.0.2.9", "::ffff:192.0.2.9", 16},  // kept as written; Unmapped() makes it IPv4
      {"::1.2.3.4", "::102:304", 16},
      {"192.0.2", nullptr, 0},
      {"192.0.2.256", nullptr, 0},
      {"01.2.3.4", nullptr, 0},
      {"fe80::1%eth0", nullptr, 0},
      {"1:2:3:4:5:6:7:8:9", nullptr, 0},
      {"", nullptr, 0},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 16},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 16},
      {"1::8", "1::8", 16},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 16},
      {"1:2:3:4:5:6:7:8::", nullptr, 0},  // "::" with no group left for it
      {"1::2::3", nullptr, 0},
      {":1::2", nullptr, 0},
      {"1::2:", nullptr, 0},
      {"1:::2", nullptr, 0},
      {"12345::", nullptr, 0},
      {"g::", nullptr, 0},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr, 0},  // nine groups' worth
      {"::1.2.3", nullptr, 0},
      {"1.2.3.4.5", nullptr, 0},
      {"1..2.3", nullptr, 0},
      {" 1.2.3.4", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto a = IpAddr::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->String(), c.out);
    EXPECT_EQ(a->len, c.len) << c.in;
  }
  EXPECT_EQ(IpAddr::Parse("::ffff:192.0.2.9")->Unmapped(), IpAddr::V4(192, 0, 2, 9));
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  EXPECT_EQ(IpAddr::FromBytes(mapped, 16), IpAddr::V4(10, 0, 0, 1));
  EXPECT_FALSE(IpAddr::FromBytes(mapped, 5).IsValid());
  EXPECT_EQ(IpAddr{}.String(), "invalid IP");
}

TEST(IpPrefixTest, ParseKeepsHostBitsUntilMasked) {
  struct {
    const char* in;
    const char* parsed;  // nullptr: refused
    const char* masked;
  } cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3", "10.1.2.3/32", "10.1.2.3/32"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"10.1.2.3/024", "10.1.2.3/24", "10.1.2.0/24"},
      {"2001:db8::1/32", "2001:db8::1/32", "2001:db8::/32"},
      {"fd00::1", "fd00::1/128", "fd00::1/128"},
      {"::/0", "::/0", "::/0"},
      {"10.0.0.0/33", nullptr, nullptr},
      {"fd00::/129", nullptr, nullptr},
      {"10.0.0.0/", nullptr, nullptr},
      {"10.0.0.0/x", nullptr, nullptr},
      {"10.0.0.0/+8", nullptr, nullptr},
      {"10.0.0.0/0008", nullptr, nullptr},
      {"10.0.0/8", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto p = IpPrefix::Parse(c.in);
    if (!c.parsed) {
      EXPECT_FALSE(p.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->String(), c.parsed);
    EXPECT_EQ(p->Masked().String(), c.masked);
  }
}

}  // namespace
}  // namespace base
