// IP Helper's reads against the system itself (wine answers them from the machine's tables). Its
// writes, and the IP interface entries (which wine does not implement), are exercised only against
// FakeIpHelper (ip_helper_test.cpp).
#include <winsock2.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include "platform/ip_helper.h"

namespace platform::iphelper {
namespace {

TEST(WindowsIpHelper, ReadsTheSystemsTables) {
  auto ip = SystemIpHelper();
  ASSERT_TRUE(ip);
  auto adapters = ip->Adapters(Family::kV4);
  ASSERT_TRUE(adapters.ok()) << adapters.error().message();
  const Adapter* loopback = nullptr;
  for (const auto& a : *adapters)
    for (const auto& p : a.addresses)
      if (p.addr == base::IpAddr::V4(127, 0, 0, 1)) loopback = &a;
  ASSERT_NE(loopback, nullptr) << "the loopback adapter with 127.0.0.1";
  EXPECT_NE(loopback->luid, 0u);

  auto addresses = ip->Addresses(Family::kV4);
  ASSERT_TRUE(addresses.ok()) << addresses.error().message();
  bool found = false;
  for (const auto& a : *addresses) found = found || (a.luid == loopback->luid && a.address.addr == base::IpAddr::V4(127, 0, 0, 1));
  EXPECT_TRUE(found);

  auto routes = ip->Routes(Family::kV4);
  ASSERT_TRUE(routes.ok()) << routes.error().message();
  for (const auto& r : *routes) {
    EXPECT_TRUE(r.destination.addr.Is4());
    EXPECT_LE(r.destination.bits, 32);
  }
}

}  // namespace
}  // namespace platform::iphelper
