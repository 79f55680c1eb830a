// The rtnetlink seam in a network namespace of the test's own (made by unshare on a thread).
#include "platform/netlink.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "netns/netns_util.h"

namespace platform::netlink {
namespace {
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so each literal must be valid.
base::IpPrefix P(const char* s) { return *base::IpPrefix::Parse(s); }
base::IpAddr A(const char* s) { return *base::IpAddr::Parse(s); }

class Netlink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating a network namespace needs privileges, so a non-root run skips instead of failing.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces (CI runs these as root)";
  }
  // Runs fn on a thread in a fresh namespace with two veth pairs, all up except "lnkd":
  // lnka (10.1.0.2/24) - lnkb, lnkc (10.2.0.2/24) - lnkd (down).
  void InFreshNamespace(const std::function<void()>& fn) {
    // unshare(CLONE_NEWNET) applies to the calling thread only, so both setup and fn run on a
    // separate thread and the test's main thread stays in its own namespace. A failing ASSERT
    // returns from this lambda only, which skips fn, and join still returns.
    std::thread t([&] {
      ASSERT_EQ(unshare(CLONE_NEWNET), 0);
      // set -e stops the script at the first failing ip command, and r.code then carries the
      // failure. lnkd stays down, so its peer lnkc has no carrier.
      auto r = netns::Run(
          "set -e; ip link set lo up; ip link add lnka type veth peer name lnkb; ip link add lnkc type veth peer name lnkd;"
          "ip link set lnka up; ip link set lnkb up; ip link set lnkc up;"
          "ip addr add 10.1.0.2/24 dev lnka; ip addr add 10.2.0.2/24 dev lnkc");
      ASSERT_EQ(r.code, 0) << r.output;
      fn();
    });
    t.join();
  }
  static uint32_t Index(const char* name) {
    auto l = FindLink(name);
    // Answers 0 for an error or a missing link. 0 is never a real interface index, so callers can
    // assert against it.
    return l.ok() && *l ? (*l)->index : 0;
  }
};

TEST_F(Netlink, LinksAreFoundByNameOrAliasAndTellTheirKind) {
  InFreshNamespace([] {
    uint32_t a = Index("lnka");
    ASSERT_NE(a, 0u);
    // The alias is longer than the 15 characters an interface name may have, so finding lnka by it
    // cannot be a match on the name.
    ASSERT_TRUE(SetLinkAlias(a, "Brenvo tunnel with a long name").ok());
    auto byAlias = FindLink("Brenvo tunnel with a long name");
    ASSERT_TRUE(byAlias.ok() && *byAlias);
    EXPECT_EQ((*byAlias)->name, "lnka");
    EXPECT_EQ((*byAlias)->kind, "veth");
    EXPECT_TRUE((*byAlias)->oper_up);
    auto d = GetLink(Index("lnkd"));
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(d->admin_up);
    EXPECT_FALSE(FindLink("nosuchlink").value_or(Link{}).has_value());
    auto gone = GetLink(999999);
    ASSERT_FALSE(gone.ok());
    // A nonexistent index is expected to be an error that IsNotFound recognises, not an empty
    // result.
    EXPECT_TRUE(IsNotFound(gone.error())) << gone.error().message();
    ASSERT_TRUE(SetLinkMtu(a, 1380).ok());
    EXPECT_EQ(GetLink(a)->mtu, 1380u);
  });
}

TEST_F(Netlink, RoutesAreAddedListedReMetricedAndDeleted) {
  InFreshNamespace([] {
    uint32_t a = Index("lnka"), c = Index("lnkc");
    // A veth end reports carrier only while its peer is up, so raising lnkd lets lnkc become
    // operationally up.
    ASSERT_TRUE(SetLinkUp(Index("lnkd"), true).ok());  // lnkc gets its carrier
    // Polls at most 100 times at 10 ms, about one second, because the carrier change arrives
    // asynchronously.
    for (int i = 0; i < 100 && !GetLink(c)->oper_up; i++) std::this_thread::sleep_for(10ms);
    Route via_a{.dst = P("0.0.0.0/0"), .gateway = A("10.1.0.1"), .ifindex = a, .metric = 10};
    Route via_c{.dst = P("0.0.0.0/0"), .gateway = A("10.2.0.1"), .ifindex = c, .metric = 10};
    // A blackhole route needs no device or gateway. Putting it in table 1000 keeps it out of the
    // main table's listing.
    Route hole{.dst = P("192.0.2.0/24"), .table = 1000, .blackhole = true};
    ASSERT_TRUE(AddRoute(via_a).ok());
    ASSERT_TRUE(AddRoute(via_c).ok()) << "equal metric, other next hop";
    ASSERT_TRUE(AddRoute(hole).ok());
    // Adding the identical route again is expected to fail with the kernel's EEXIST.
    auto dup = AddRoute(via_a);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(ErrnoOf(dup.error()), EEXIST);

    auto main_routes = ListRoutes(AF_INET);
    ASSERT_TRUE(main_routes.ok());
    int defaults = 0;
    // A prefix length of 0 marks a default route.
    for (const auto& r : *main_routes) defaults += r.dst.bits == 0;
    EXPECT_EQ(defaults, 2) << "both equal-metric default routes are listed";
    auto t1000 = ListRoutes(AF_INET, 1000);
    ASSERT_TRUE(t1000.ok());
    ASSERT_EQ(t1000->size(), 1u);
    EXPECT_TRUE((*t1000)[0].blackhole);
    EXPECT_EQ((*t1000)[0].dst, P("192.0.2.0/24"));

    // The newer route went in front; lowering it leaves the other one preferred.
    auto best = FindDefaultRoute(AF_INET, 0);
    // 0 is not a real index, so no interface is excluded in this search.
    ASSERT_TRUE(best.ok() && *best);
    EXPECT_EQ((*best)->ifindex, c);
    // via_c still carries metric 10, which identifies the existing route; SetRouteMetric moves it
    // to 100.
    ASSERT_TRUE(SetRouteMetric(via_c, 100).ok());
    best = FindDefaultRoute(AF_INET, 0);
    ASSERT_TRUE(best.ok() && *best);
    EXPECT_EQ((*best)->ifindex, a);
    EXPECT_EQ((*best)->gateway, A("10.1.0.1"));
    via_c.metric = 100;
    // The metric change replaced the route instead of adding a second one, so the count matches
    // the earlier listing.
    EXPECT_TRUE(ListRoutes(AF_INET)->size() == main_routes->size());

    // The tunnel's interface is ignored; a route on a down link does not count.
    best = FindDefaultRoute(AF_INET, a);
    ASSERT_TRUE(best.ok() && *best);
    EXPECT_EQ((*best)->ifindex, c);
    // With lnkc down and lnka excluded, no usable default route remains. The result is ok but
    // holds no route.
    ASSERT_TRUE(SetLinkUp(c, false).ok());
    best = FindDefaultRoute(AF_INET, a);
    ASSERT_TRUE(best.ok());
    EXPECT_FALSE(best->has_value());

    ASSERT_TRUE(DeleteRoute(via_a).ok());
    // A second delete of the same route is expected to report not-found.
    auto again = DeleteRoute(via_a);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(IsNotFound(again.error())) << again.error().message();
    ASSERT_TRUE(DeleteRoute(hole).ok());
  });
}

TEST_F(Netlink, AddressesAreAddedListedAndDeleted) {
  InFreshNamespace([] {
    uint32_t a = Index("lnka");
    Address v6{a, P("fd01::2/64")};
    ASSERT_TRUE(AddAddress(v6).ok());
    auto dup = AddAddress(v6);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(ErrnoOf(dup.error()), EEXIST);
    auto list = ListAddresses(AF_INET6, a);
    ASSERT_TRUE(list.ok());
    bool found = false;
    // The kernel may also give the link an IPv6 link-local address, so the test searches for the
    // prefix instead of checking the list's size.
    for (const auto& x : *list) found |= x.prefix == v6.prefix;
    EXPECT_TRUE(found);
    auto v4 = ListAddresses(AF_INET, a);
    ASSERT_TRUE(v4.ok());
    // Exactly one IPv4 address, the one from setup, untouched by the IPv6 changes.
    ASSERT_EQ(v4->size(), 1u);
    EXPECT_EQ((*v4)[0].prefix, P("10.1.0.2/24"));
    ASSERT_TRUE(DeleteAddress(v6).ok());
    EXPECT_TRUE(IsNotFound(DeleteAddress(v6).error()));
  });
}

TEST_F(Netlink, SubscriptionsReportRouteAndLinkChanges) {
  InFreshNamespace([] {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Change> seen;
    // The callback runs on the subscription's thread, so seen is guarded by mu and each push wakes
    // the waiting test.
    auto sub = Subscribe(kRoutes | kLinks, [&](const Change& c) {
      std::lock_guard lock(mu);
      seen.push_back(c);
      cv.notify_all();
    });
    ASSERT_TRUE(sub.ok());
    uint32_t c = Index("lnkc");
    // A default route with no gateway, directly on lnkc.
    ASSERT_TRUE(AddRoute({.dst = P("0.0.0.0/0"), .ifindex = c, .metric = 5}).ok());
    ASSERT_TRUE(SetLinkUp(Index("lnkd"), true).ok());
    std::unique_lock lock(mu);
    auto has = [&](auto pred) { return std::any_of(seen.begin(), seen.end(), pred); };
    // The predicate is rechecked under the lock on each wake-up, and wait_for returns false after
    // 2 s without a match. Events stored before the wait are already in seen, so none is missed.
    EXPECT_TRUE(cv.wait_for(lock, 2s, [&] {
      return has([&](const Change& x) { return x.kind == Change::Kind::kRoute && x.prefix_len == 0 && x.ifindex == c && !x.removed; });
    }));
    EXPECT_TRUE(cv.wait_for(lock, 2s, [&] {
      return has([&](const Change& x) { return x.kind == Change::Kind::kLink && x.ifindex == Index("lnkd") && x.admin_up; });
    }));
    // Released before reset, so the subscription thread, whose callback takes mu, is not left
    // waiting on it while being stopped.
    lock.unlock();
    sub->reset();  // stops its thread
  });
}

}  // namespace
}  // namespace platform::netlink
