// The AWG manager's rules that need no tunnel: names, transient errors, and the paths that end
// before a tunnel starts.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/capability.h>
#include <unistd.h>

#include "awg/manager.h"
#include "tunnelservice/tunnel_manager.h"

namespace awg {
namespace {

TEST(SanitizeTunnelName, Table) {
  struct Case {
    const char* product;
    const char* name;
  };
  // The product is trimmed and lower-cased, and anything outside a-z, 0-9, '-' and '_' is dropped:
  // "a.b_c-d9" loses its dot. An empty result falls back to "awg-tunnel".
  for (auto c : {Case{"brenvoapp", "brenvoapp-tunnel"}, Case{" Brenvo VPN! ", "brenvovpn-tunnel"}, Case{"", "awg-tunnel"},
                 Case{"   ", "awg-tunnel"}, Case{"Ключ", "awg-tunnel"}, Case{"a.b_c-d9", "ab_c-d9-tunnel"}}) {
    EXPECT_EQ(sanitizeTunnelName(c.product), c.name) << c.product;
  }
}

TEST(IsTransientAdapterError, Table) {
  struct Case {
    const char* text;
    bool transient;
  };
  // Adapter-creation failures and a busy or missing tun device are transient; privilege and
  // already-running errors are not.
  for (auto c : {Case{"Error creating interface: Wintun failed", true}, Case{"create tun brenvoapp-1a2b3: TUNSETIFF: busy", true},
                 Case{"The system cannot find the file specified.", true}, Case{"problem code 0x1F", true},
                 Case{"open /dev/net/tun: no such device", true}, Case{"TUNSETIFF: Device or resource busy", true},
                 Case{"administrator privileges required", false}, Case{"tunnel is already running", false}}) {
    EXPECT_EQ(isTransientAdapterError(base::errors::New(c.text)), c.transient) << c.text;
  }
  // An empty Error is not transient.
  EXPECT_FALSE(isTransientAdapterError(base::Error()));
}

// An empty config fails before any state changes, and a Disconnect while idle is not an error.
TEST(Manager, EmptyConfigAndIdleDisconnectChangeNothing) {
  auto mgr = NewManager("brenvoapp");
  auto ctx = base::Context::Background();
  auto err = mgr->Connect(ctx, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "empty awg config");
  EXPECT_EQ(*mgr->GetStatus(ctx), tunnel::Status::kDisconnected);
  EXPECT_FALSE(mgr->Disconnect(ctx));
  EXPECT_EQ(*mgr->IsConnected(ctx), false);
  EXPECT_EQ(mgr->TunnelInterfaceIndex(), 0u);
}

// Drops CAP_NET_ADMIN from the effective set of this (forked) process.
bool DropNetAdmin() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 capabilities span _LINUX_CAPABILITY_U32S_3 words; CAP_TO_INDEX selects the word
  // holding CAP_NET_ADMIN and CAP_TO_MASK its bit.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  // Only the effective set is cleared; the permitted set is left as it was.
  data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

TEST(Manager, WithoutNetAdminConnectFailsWithThePrivilegeMessage) {
  // Threadsafe death tests re-run the binary for the child, so the capability drop cannot reach
  // the test process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 marks a child that could not drop the capability or still reads as elevated, so it
  // fails instead of passing. _Exit skips destructors and atexit handlers in the child.
  EXPECT_EXIT(
      {
        if (!DropNetAdmin() || tunnelservice::IsElevated()) std::_Exit(3);
        auto mgr = NewManager("brenvoapp");
        auto err = mgr->Connect(base::Context::Background(), "[Interface]\n");
        bool ok = err && err.message() == "administrator privileges required to start tunnel" &&
                  *mgr->GetStatus(base::Context::Background()) == tunnel::Status::kDisconnected;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace awg
