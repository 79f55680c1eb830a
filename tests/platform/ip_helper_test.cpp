// Configuring an interface through IP Helper's operations, against FakeIpHelper: the changes
// themselves cannot be made here (wine does not carry them out, and the machine's own tables are
// not the tests' to change).
#include "platform/ip_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ip_helper_fake.h"

namespace platform::iphelper {
namespace {

using ::testing::ElementsAre;

// Dereferences the parse result without a check, so every literal passed here must be valid.
base::IpPrefix P(const char* s) { return *base::IpPrefix::Parse(s); }
base::IpAddr A(const char* s) { return *base::IpAddr::Parse(s); }
// Every route built here gets 3 as its last field, which no test varies.
Route R(uint64_t luid, const char* dst, const char* via, uint32_t metric) { return Route{luid, P(dst), A(via), metric, 3}; }

// Arbitrary LUIDs; the tests only need them to be distinct.
constexpr uint64_t kTunnel = 7, kEthernet = 2, kWifi = 3;

TEST(IpHelperSteps, SetAddressesMakesExactlyTheWantedSetOfTheFamily) {
  FakeIpHelper ip;
  ip.addresses = {{kTunnel, P("10.0.0.9/24")}, {kTunnel, P("10.8.0.2/32")}, {kEthernet, P("192.168.1.5/24")},
                  {kTunnel, P("fd00::2/64")}};
  // An error converts to true, so ASSERT_FALSE means success. fd00::9/64 belongs to the other
  // family and is expected to produce no call at all.
  ASSERT_FALSE(SetAddresses(ip, kTunnel, Family::kV4, {P("10.8.0.2/32"), P("10.9.0.1/16"), P("fd00::9/64")}));
  EXPECT_THAT(ip.calls, ElementsAre("DeleteAddress 10.0.0.9/24", "AddAddress 10.9.0.1/16"))
      << "the kept address is not touched, the other family is left alone";
  EXPECT_THAT(ip.addresses, ::testing::UnorderedElementsAre(Address{kTunnel, P("10.8.0.2/32")}, Address{kTunnel, P("10.9.0.1/16")},
                                                          Address{kEthernet, P("192.168.1.5/24")},
                                                          Address{kTunnel, P("fd00::2/64")}));
}

TEST(IpHelperSteps, ReplaceRoutesFlushesSortsAndDropsDuplicates) {
  FakeIpHelper ip;
  ip.routes = {R(kTunnel, "10.0.0.0/8", "0.0.0.0", 0), R(kEthernet, "0.0.0.0/0", "192.168.1.1", 25),
               R(kTunnel, "fd00::/8", "::", 0)};
  std::vector<Route> want = {R(0, "192.168.0.0/16", "0.0.0.0", 0), R(0, "0.0.0.0/1", "0.0.0.0", 0),
                             R(0, "192.168.0.0/16", "0.0.0.0", 0), R(0, "128.0.0.0/1", "0.0.0.0", 0),
                             R(0, "::/0", "::", 0)};
  ASSERT_FALSE(ReplaceRoutes(ip, kTunnel, Family::kV4, want));
  EXPECT_THAT(ip.calls, ElementsAre("DeleteRoute 10.0.0.0/8", "AddRoute 0.0.0.0/1", "AddRoute 128.0.0.0/1",
                                    "AddRoute 192.168.0.0/16"));
  EXPECT_EQ(ip.routes.size(), 5u) << "the other interface's and the other family's routes stay";
  for (const Route& r : ip.routes) {
    // The non-default IPv4 routes are now the added ones, so each must carry the tunnel's LUID in
    // place of the 0 given in the wanted list.
    if (r.destination.addr.Is4() && r.destination.bits != 0) {
      EXPECT_EQ(r.luid, kTunnel);
    }
  }
}

TEST(IpHelperSteps, ReplaceRoutesStopsAtTheFirstFailure) {
  FakeIpHelper ip;
  // Makes the second AddRoute answer fail_code, 87.
  ip.fail_add_route_at = 2;
  base::Error err = ReplaceRoutes(ip, kTunnel, Family::kV4,
                                  {R(0, "10.0.0.0/8", "0.0.0.0", 0), R(0, "172.16.0.0/12", "0.0.0.0", 0),
                                   R(0, "192.168.0.0/16", "0.0.0.0", 0)});
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), 87u);
  EXPECT_EQ(ip.routes.size(), 1u);
  EXPECT_EQ(ip.calls.size(), 2u);
}

TEST(IpHelperSteps, PhysicalDefaultRouteWeighsRouteAndInterfaceMetric) {
  FakeIpHelper ip;
  // Adapter 9 is flagged not up. Its route must be skipped even though its total weight, 0 + 0,
  // would be the lowest.
  ip.adapters = {{kEthernet, 2, "Ethernet", true, {}}, {kWifi, 3, "Wi-Fi", true, {}}, {kTunnel, 7, "tunnel", true, {}},
                 {9, 9, "Unplugged", false, {}}};
  // The first field of an interface entry is its metric, which is added to each route's own
  // metric.
  ip.interfaces[{kEthernet, Family::kV4}] = {25, true, 1500};
  ip.interfaces[{kWifi, Family::kV4}] = {5, true, 1500};
  ip.interfaces[{kTunnel, Family::kV4}] = {0, false, 1420};
  ip.interfaces[{9, Family::kV4}] = {0, true, 1500};
  // Totals: ethernet 0 + 25 = 25, Wi-Fi 30 + 5 = 35. The tunnel is excluded by LUID, and the /24
  // is not a default route.
  ip.routes = {R(kEthernet, "0.0.0.0/0", "192.168.1.1", 0),  // 25
               R(kWifi, "0.0.0.0/0", "10.1.1.1", 30),        // 35
               R(kTunnel, "0.0.0.0/0", "0.0.0.0", 0),        // the tunnel's own
               R(9, "0.0.0.0/0", "172.16.0.1", 0),           // down
               R(kWifi, "10.1.1.0/24", "0.0.0.0", 0)};
  auto best = PhysicalDefaultRoute(ip, Family::kV4, kTunnel);
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->luid, kEthernet);
  EXPECT_EQ(best->next_hop, A("192.168.1.1"));

  ip.interfaces[{kWifi, Family::kV4}].metric = 0;  // 30 against 25
  // With Wi-Fi's interface metric at 0, both routes total 25 and ethernet, found first, is kept.
  ip.routes[1].metric = 25;                        // a tie: the first found wins
  EXPECT_EQ(PhysicalDefaultRoute(ip, Family::kV4, kTunnel)->luid, kEthernet);
  // 24 + 0 = 24 now beats ethernet's 25.
  ip.routes[1].metric = 24;
  EXPECT_EQ(PhysicalDefaultRoute(ip, Family::kV4, kTunnel)->luid, kWifi);

  // No IPv6 interface entries or routes exist, so the search fails with the exact message checked
  // below.
  auto none = PhysicalDefaultRoute(ip, Family::kV6, kTunnel);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no physical default route found");
}

TEST(IpHelperSteps, LowerOtherDefaultRoutesRaisesOnlyLowMetrics) {
  FakeIpHelper ip;
  // Ethernet's low default metric of 25 is expected to be raised to 100. Wi-Fi's 150, the tunnel's
  // own default and the non-default /24 are expected to stay as they are.
  ip.routes = {R(kEthernet, "0.0.0.0/0", "192.168.1.1", 25), R(kWifi, "0.0.0.0/0", "10.1.1.1", 150),
               R(kTunnel, "0.0.0.0/0", "0.0.0.0", 0), R(kEthernet, "192.168.1.0/24", "0.0.0.0", 5)};
  // An empty Error means every change succeeded.
  EXPECT_TRUE(LowerOtherDefaultRoutes(ip, Family::kV4, kTunnel).empty());
  EXPECT_EQ(ip.routes[0].metric, 100u);
  EXPECT_EQ(ip.routes[1].metric, 150u);
  EXPECT_EQ(ip.routes[2].metric, 0u) << "the tunnel's own default route";
  EXPECT_EQ(ip.routes[3].metric, 5u) << "not a default route";
}

}  // namespace
}  // namespace platform::iphelper
