// Adapter clean-up and look-ups against real TUN interfaces in a namespace of this test's own.
#include <gtest/gtest.h>

#include <chrono>

#include "device/linux_tun.h"
#include "netns/netns_util.h"
#include "tundev/tundev.h"

namespace tundev {
namespace {

using namespace std::chrono_literals;

class TundevNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    // The pid in the name keeps parallel runs apart; an earlier namespace of that name is deleted
    // first so the add can succeed.
    ns_ = "td" + std::to_string(::getpid());
    netns::Run("ip netns del " + ns_);
    ASSERT_EQ(netns::Run("ip netns add " + ns_).code, 0);
  }
  void TearDown() override {
    if (!ns_.empty()) netns::Run("ip netns del " + ns_);
  }
  // InNamespace answers an empty string on success, so any text fails the test.
  void In(const std::function<void()>& fn) { ASSERT_EQ(netns::InNamespace(ns_, fn), ""); }
  std::string ns_;
};

TEST_F(TundevNetns, LongNamesAreFoundByAliasAndKernelNameAndCleanedAway) {
  const std::string name = "brenvoapp-tunnel";
  In([&] {
    // The 16-byte name exceeds the kernel's 15-byte limit, so the device is made under its
    // KernelName and the full name goes into the alias.
    auto tun = device::LinuxTun::Create(KernelName(name), 0);
    ASSERT_TRUE(tun) << tun.error().message();
    uint32_t index = static_cast<uint32_t>((*tun)->ifindex());
    // SetAlias gives a falsy value on success.
    ASSERT_FALSE(SetAlias(index, name));
    EXPECT_EQ(LookupInterface(name), index);
    EXPECT_EQ(LookupInterface(KernelName(name)), index);
    EXPECT_EQ(LookupInterface("brenvoapp-vless"), 0u);

    // A second adapter of the pattern ("NAME 2") and an unrelated one.
    auto second = device::LinuxTun::Create("brenvo2", 0);
    ASSERT_TRUE(second);
    ASSERT_FALSE(SetAlias(static_cast<uint32_t>((*second)->ifindex()), name + " 2"));
    auto other = device::LinuxTun::Create("othertun", 0);
    ASSERT_TRUE(other);

    // Before clean-up the adapter is still present, so a 300 ms wait ends false.
    EXPECT_FALSE(WaitForInterfaceGone(base::Context::Background(), name, 300ms)) << "still there";
    CleanupStaleAdapters(base::Context::Background(), name);
    EXPECT_TRUE(WaitForInterfaceGone(base::Context::Background(), name, 1s));
    WaitForAdapterRemoval(base::Context::Background(), name, 1s);
    // The "NAME 2" adapter is removed along with the first, while othertun stays.
    EXPECT_EQ(LookupInterface(name + " 2"), 0u);
    EXPECT_NE(LookupInterface("othertun"), 0u) << "an interface of another name stays";
  });
}

TEST_F(TundevNetns, OnlyTunInterfacesAreCleanedAndWaitsEndWithTheirContext) {
  ASSERT_EQ(netns::Run("ip -n " + ns_ + " link add awg-tunnel-x type veth peer name awgpeer-x").code, 0);
  In([&] {
    CleanupStaleAdapters(base::Context::Background(), "awg-tunnel");
    // The veth shares the name prefix, yet only TUN devices are removed.
    EXPECT_NE(LookupInterface("awg-tunnel-x"), 0u) << "a veth is not an adapter of ours";
    // A name that never existed counts as gone at once.
    EXPECT_TRUE(WaitForInterfaceGone(base::Context::Background(), "never-there", 5s));
    CleanupStaleAdapters(base::Context::Background(), "");

    auto tun = device::LinuxTun::Create("awg-tunnel", 0);
    ASSERT_TRUE(tun);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    auto start = std::chrono::steady_clock::now();
    // The 200 ms context ends the wait long before its 5 s limit; the 1500 ms bound allows for
    // scheduling.
    WaitForAdapterRemoval(ctx, "awg-tunnel", 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    // The context is already over and the adapter still exists, so this answers false.
    EXPECT_FALSE(WaitForInterfaceGone(ctx, "awg-tunnel", 5s));
    cancel();
  });
}

}  // namespace
}  // namespace tundev
