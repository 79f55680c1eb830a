/*
 * Tests Manager against a test double of the proxy core and the adapter operations, so connect,
 * disconnect and failure paths run without touching the system. Each test gets a temporary home
 * root through LOCALAPPDATA, captures log output in a CaptureSink and builds a Manager whose
 * adapter lookup polls three times, 10 ms apart. The double records every call under its mutex;
 * ifindex stands for the adapter, set to 42 by a successful apply and cleared by Shutdown.
 */
#include "vless/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "vless/capture_sink.h"
#include "vless/core/log_hub.h"

namespace {

using namespace std::chrono_literals;

// Stands in for the proxy core: records what the manager asks and makes the adapter "appear"
// (or not) without touching the system.
class ProxyCoreTestDouble : public vless::ProxyCore {
 public:
  void SetHomeDir(const std::string& dir) override {
    std::lock_guard lock(mu);
    home = dir;
  }
  // The config is recorded before any check, so a rejected config still counts as applied. A parse
  // error returns before logging or adapter changes; tun_error goes out as an error log line,
  // which the manager forwards and may keep as its last TUN error.
  base::Error ParseAndApply(std::string_view config) override {
    std::lock_guard lock(mu);
    applied.emplace_back(config);
    if (!parse_error.empty()) return base::errors::New(parse_error);
    if (!tun_error.empty()) hub.Publish(vless::kLogError, tun_error);
    if (adapter_comes_up) ifindex = 42;
    return {};
  }
  void Shutdown() override {
    std::lock_guard lock(mu);
    ++shutdowns;
    ifindex = 0;
  }
  void ResetTunSettings() override {
    std::lock_guard lock(mu);
    ++resets;
  }
  // Tests publishing on hub reach the manager's log forwarding through this subscription.
  std::unique_ptr<vless::LogSubscription> SubscribeLogs() override { return hub.Subscribe(); }

  // ensure_ready always succeeds and wait_removal returns at once; index_of records the name
  // looked up, cleanup_stale counts its calls, and wait_gone reports the adapter gone once ifindex
  // is 0.
  vless::AdapterOps Adapters() {
    return vless::AdapterOps{
        .ensure_ready = [] { return base::Error(); },
        .index_of =
            [this](const std::string& name) {
              std::lock_guard lock(mu);
              looked_up = name;
              return ifindex;
            },
        .cleanup_stale =
            [this](const base::Context&, const std::string&) {
              std::lock_guard lock(mu);
              ++cleanups;
            },
        .wait_removal = [](const base::Context&, const std::string&, std::chrono::milliseconds) {},
        .wait_gone = [this](const base::Context&, const std::string&, std::chrono::milliseconds) {
          std::lock_guard lock(mu);
          return ifindex == 0;
        },
    };
  }

  std::mutex mu;
  vless::core::LogHub hub;
  std::string home, parse_error, tun_error, looked_up;
  std::vector<std::string> applied;
  bool adapter_comes_up = true;
  uint32_t ifindex = 0;
  int shutdowns = 0, resets = 0, cleanups = 0;
};

using vtest::CaptureSink;

constexpr const char* kEnvelope = R"({"data":{"mihomo_config":{"mode":"rule","tun":{"stack":"system"}}}})";

class ManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Named by pid so concurrently running test processes get separate homes; removed in TearDown.
    home_root = std::filesystem::temp_directory_path() / ("vless-manager-test-" + std::to_string(getpid()));
    setenv("LOCALAPPDATA", home_root.c_str(), 1);
    old_sink = base::log::GetOutput();
    base::log::SetOutput(sink);
    // Flags 0 drops line prefixes, so captured lines can be compared exactly.
    base::log::SetFlags(0);
    core = std::make_shared<ProxyCoreTestDouble>();
    manager = std::make_unique<vless::Manager>(vless::ManagerOptions{
        .product = "brenvoapp", .core = core, .adapters = core->Adapters(), .ifindex_polls = 3, .ifindex_interval = 10ms});
  }
  void TearDown() override {
    // The manager is destroyed first, while the capture sink is still the output.
    manager.reset();
    base::log::SetOutput(old_sink);
    base::log::SetFlags(base::log::kStdFlags);
    unsetenv("LOCALAPPDATA");
    std::filesystem::remove_all(home_root);
  }
  tunnel::Status Status() { return *manager->GetStatus(base::Context::Background()); }

  std::filesystem::path home_root;
  std::shared_ptr<base::log::Sink> old_sink;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<ProxyCoreTestDouble> core;
  std::unique_ptr<vless::Manager> manager;
};

TEST_F(ManagerTest, FreshManagerHasHomeFolderAndIsDisconnected) {
  EXPECT_EQ(Status(), tunnel::Status::kDisconnected);
  EXPECT_FALSE(*manager->IsConnected(base::Context::Background()));
  EXPECT_EQ(manager->TunnelInterfaceIndex(), 0u);
  EXPECT_EQ(manager->tunnel_name(), "brenvoapp-vless");
  // The constructor creates this folder and passes it to SetHomeDir.
  auto home = home_root / "brenvoapp" / "mihomo";
  EXPECT_EQ(core->home, home.string());
  struct stat st{};
  ASSERT_EQ(stat(home.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ManagerTest, ConnectStartsPreparedConfigAndReportsAdapter) {
  ASSERT_FALSE(manager->Connect(base::Context::Background(), kEnvelope));
  EXPECT_EQ(Status(), tunnel::Status::kConnected);
  EXPECT_TRUE(*manager->IsConnected(base::Context::Background()));
  EXPECT_EQ(manager->TunnelInterfaceIndex(), 42u);
  ASSERT_EQ(core->applied.size(), 1u);
  // The core gets only the inner config, with tun completed: device named after the tunnel, enable
  // set true, the given stack kept, and keys in sorted order.
  EXPECT_EQ(core->applied[0], R"({"mode":"rule","tun":{"device":"brenvoapp-vless","enable":true,"stack":"system"}})");
  EXPECT_EQ(core->looked_up, "brenvoapp-vless");
  EXPECT_TRUE(sink->Holds("[vless] tunnel connected name=brenvoapp-vless ifindex=42\n"));

  ASSERT_FALSE(manager->Disconnect(base::Context::Background()));
  EXPECT_EQ(Status(), tunnel::Status::kDisconnected);
  EXPECT_EQ(manager->TunnelInterfaceIndex(), 0u);
  EXPECT_EQ(core->shutdowns, 1);
  EXPECT_EQ(core->resets, 1);
  // After Shutdown ifindex is 0, so wait_gone succeeds and nothing is logged about the adapter
  // lingering.
  EXPECT_EQ(sink->Text().find("still present"), std::string::npos);
}

TEST_F(ManagerTest, EmptyTextAndBadEnvelopeNeverReachTheCore) {
  base::Error err = manager->Connect(base::Context::Background(), "  \n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "empty vless config");
  EXPECT_EQ(Status(), tunnel::Status::kDisconnected);

  // An envelope carrying a server error ends in kError, unlike empty text, which leaves the status
  // disconnected.
  err = manager->Connect(base::Context::Background(), R"({"error":{"code":"blocked","localized_message":"no"}})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "vless: server error blocked: no");
  EXPECT_EQ(Status(), tunnel::Status::kError);
  EXPECT_TRUE(core->applied.empty());
  EXPECT_EQ(core->shutdowns, 0);
}

TEST_F(ManagerTest, RejectedConfigFailsBothAttempts) {
  core->parse_error = "proxies[0]: unsupported key \"flow\"";
  base::Error err = manager->Connect(base::Context::Background(), kEnvelope);
  ASSERT_TRUE(err);
  // The core's message is prefixed with the step that failed.
  EXPECT_EQ(err.message(), "mihomo hub.Parse: proxies[0]: unsupported key \"flow\"");
  EXPECT_EQ(Status(), tunnel::Status::kError);
  // Both attempts reach the core, each ends with Shutdown and ResetTunSettings, and stale adapters
  // are cleaned up once in all.
  EXPECT_EQ(core->applied.size(), 2u);
  EXPECT_EQ(core->shutdowns, 2);
  EXPECT_EQ(core->resets, 2);
  EXPECT_EQ(core->cleanups, 1);
  EXPECT_TRUE(sink->Holds("[vless] start attempt 1/2 failed: mihomo hub.Parse: proxies[0]: unsupported key \"flow\"\n"));
  EXPECT_TRUE(sink->Holds("[vless] start attempt 2/2 failed: "));
}

TEST_F(ManagerTest, AdapterNeverUpNamesTheLastTunError) {
  core->adapter_comes_up = false;
  core->tun_error = "start TUN listening error: operation not permitted";
  base::Error err = manager->Connect(base::Context::Background(), kEnvelope);
  ASSERT_TRUE(err);
  // 30ms is ifindex_polls times ifindex_interval, 3 × 10 ms, and the last TUN error from the
  // core's log is appended.
  EXPECT_EQ(err.message(),
            "vless adapter \"brenvoapp-vless\" never came up: interface \"brenvoapp-vless\" not found after 30ms: "
            "start TUN listening error: operation not permitted");
  EXPECT_EQ(Status(), tunnel::Status::kError);
  EXPECT_EQ(manager->TunnelInterfaceIndex(), 0u);
  EXPECT_EQ(core->applied.size(), 2u);
  EXPECT_TRUE(sink->Holds("[mihomo] error start TUN listening error: operation not permitted\n"));
}

TEST_F(ManagerTest, AdapterNeverUpWithoutTunErrorAndEndedContextStopsAfterOneAttempt) {
  core->adapter_comes_up = false;
  core->tun_error = "dial failed";  // an error without "TUN" is not recorded
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // An already cancelled context ends the wait for the adapter and prevents a second attempt.
  base::Error err = manager->Connect(ctx, kEnvelope);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "vless adapter \"brenvoapp-vless\" never came up: context canceled");
  EXPECT_EQ(core->applied.size(), 1u);
  EXPECT_EQ(core->shutdowns, 1);
  EXPECT_EQ(Status(), tunnel::Status::kError);
}

TEST_F(ManagerTest, LogForwardingNamesLevels) {
  core->hub.Publish(vless::kLogInfo, "started");
  core->hub.Publish(vless::kLogWarning, "slow");
  // 7 is not a known level, so it is logged as unknown.
  core->hub.Publish(7, "odd");
  EXPECT_TRUE(sink->Holds("[mihomo] info started\n[mihomo] warning slow\n[mihomo] unknown odd\n"));
  // Only error lines containing TUN become the last TUN error; none has been published yet.
  EXPECT_EQ(manager->LastTunError(), "");
  core->hub.Publish(vless::kLogError, "TUN device busy");
  EXPECT_TRUE(sink->Holds("[mihomo] error TUN device busy\n"));
  EXPECT_EQ(manager->LastTunError(), "TUN device busy");
}

}  // namespace
