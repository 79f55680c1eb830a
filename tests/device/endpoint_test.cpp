/*
 * Checks that Endpoint::Parse accepts IPv4 and bracketed IPv6 (a scope too), prints an IPv4-mapped
 * IPv6 as plain IPv4, and refuses bad or missing ports, missing brackets, host names and empty
 * input; then checks the address-and-port bytes.
 */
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

}  // namespace
}  // namespace device
