#include "device/endpoint.h"

#include <gtest/gtest.h>

namespace device {
namespace {

TEST(EndpointTest, Parse) {
  struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[fe80::1%7]:51820", "[fe80::1%7]:51820"},
      {"[::ffff:192.0.2.9]:1", "192.0.2.9:1"},
      {"192.0.2.1:0", "192.0.2.1:0"},
      {"192.0.2.1:65536", nullptr},
      {"192.0.2.1", nullptr},
      {"2001:db8::1:443", nullptr},
      {"[2001:db8::1]", nullptr},
      {"[192.0.2.1]:5", nullptr},
      {"example.com:51820", nullptr},
      {":51820", nullptr},
      {"192.0.2.1:-1", nullptr},
      {"192.0.2.1:5x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Endpoint::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->ToString(), c.out);
  }
  // Cookies bind to address and port.
  uint8_t b[18];
  ASSERT_EQ(Endpoint::Parse("192.0.2.1:258")->AddrPortBytes(b), 6u);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[5], 2);
}

TEST(PrefixTest, Parse) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},      {"10.1.2.3", "10.1.2.3/32"},   {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::1/32", "2001:db8::/32"}, {"::/0", "::/0"},           {"fd00::1", "fd00::1/128"},
      {"10.0.0.0/33", nullptr},          {"fd00::/129", nullptr},        {"10.0.0.0/", nullptr},
      {"10.0.0.0/x", nullptr},           {"10.0.0/8", nullptr},          {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Prefix::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->ToString(), c.out);
  }
}

}  // namespace
}  // namespace device
