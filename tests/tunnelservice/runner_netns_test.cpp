// The runner with a real TUN interface, in a namespace of this test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "netns/netns_util.h"
#include "tundev/tundev.h"
#include "tunnelservice/tunnel_manager.h"

namespace tunnelservice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Strips only trailing newlines and spaces, so "abc \n" becomes "abc"; it drops the newline that
// the key commands print.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class RunnerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    // The namespace and the folder both carry the process id, so test processes running side by
    // side do not collide.
    ns_ = "rn" + std::to_string(::getpid());
    dir_ = "/tmp/runner-netns-" + std::to_string(::getpid());
    // Clears a namespace of the same name left by an earlier run; the result is ignored because
    // usually there is none.
    netns::Run("ip netns del " + ns_);
    ASSERT_EQ(netns::Run("ip netns add " + ns_).code, 0);
    // The variables below point every path the runner reads from the environment into this folder.
    fs::create_directories(dir_);
    ::setenv("BRENVO_TUNNEL_DATA_DIR", (dir_ + "/data").c_str(), 1);
    ::setenv("BRENVO_TUNNEL_JOURNAL", (dir_ + "/journal/tunnel.journal").c_str(), 1);
    ::setenv("BRENVO_UAPI_DIR", (dir_ + "/uapi").c_str(), 1);
    ::setenv("BRENVO_MACHINE_SETTINGS", (dir_ + "/tunnel.conf").c_str(), 1);
    ::setenv("BRENVO_RESOLV_CONF", (dir_ + "/resolv.conf").c_str(), 1);
  }
  void TearDown() override {
    // Each cleanup step is guarded because a skipped SetUp returns before it assigns these names.
    if (!ns_.empty()) netns::Run("ip netns del " + ns_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Config(const std::string& hooks) {
    std::ostringstream c;
    // Uses a fresh private key and, for the peer, the public key of a second fresh key; the hooks
    // go in the interface section, before the peer section.
    c << "[Interface]\nPrivateKey = " << Trim(netns::Run("wg genkey").output) << "\nAddress = 10.98.0.1/24\n" << hooks
      << "\n[Peer]\nPublicKey = " << Trim(netns::Run("wg genkey | wg pubkey").output) << "\nAllowedIPs = 10.99.0.0/24\n";
    return c.str();
  }
  // Runs fn on a thread inside the namespace; the runner's threads started there stay there.
  void In(const std::function<void()>& fn) { ASSERT_EQ(netns::InNamespace(ns_, fn), ""); }

  std::string ns_, dir_;
};

TEST_F(RunnerNetns, StartsOnceServesUapiAndStopsWithHooksInOrder) {
  // Turns hooks on; the chmod keeps the file unwritable by others, because a mode such as 0666
  // makes the setting count as off.
  std::ofstream(dir_ + "/tunnel.conf") << "DangerousScriptExecution = 1\n";
  ::chmod((dir_ + "/tunnel.conf").c_str(), 0644);
  std::string trace = dir_ + "/trace";
  std::string hooks;
  for (const char* h : {"PreUp", "PostUp", "PreDown", "PostDown"})
    hooks += std::string(h) + " = echo " + h + " $AMNEZIAWG_TUNNEL_NAME >> " + trace + "\n";
  const std::string name = "runner-netns-tunnel";
  In([&] {
    TunnelManager tm(Config(hooks), name);
    ASSERT_FALSE(tm.Start());
    EXPECT_EQ(tm.Start().message(), "tunnel is already running");
    std::string sock = dir_ + "/uapi/" + name + ".sock";
    // Polls up to 200 times 10 ms, about two seconds, because the socket can appear only after
    // Start has returned.
    for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(10ms);
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (int i = 0; i < 200 && !fs::exists(trace); ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 200 && tundev::LookupInterface(name) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(tundev::LookupInterface(name), 0u) << "found by its alias";
    EXPECT_TRUE(tm.IsRunning());

    EXPECT_FALSE(tm.Stop());
    EXPECT_FALSE(tm.IsRunning());
    EXPECT_FALSE(tm.Wait()) << "stopped without an exit error";
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_TRUE(tundev::WaitForInterfaceGone(base::Context::Background(), name, 2s));
    EXPECT_FALSE(tm.Stop()) << "stopping a finished runner succeeds at once";
  });
  std::ifstream in(trace);
  std::stringstream got;
  got << in.rdbuf();
  // The up hooks run at start and the down hooks at stop, once each, so the trace holds exactly
  // these four lines in this order.
  EXPECT_EQ(got.str(), "PreUp " + name + "\nPostUp " + name + "\nPreDown " + name + "\nPostDown " + name + "\n");
}

TEST_F(RunnerNetns, AFailingPreUpEndsTheTunnelWithCode14AndHooksAreSkippedWhenNotAllowed) {
  In([&] {
    // Not allowed (no setting file): every hook is skipped and the tunnel starts.
    TunnelManager skipped(Config("PreUp = false\n"), "runner-skip");
    ASSERT_FALSE(skipped.Start());
    // Gives the body time to run; if hooks ran, a PreUp of false would already have ended the
    // tunnel.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(skipped.IsRunning());
    EXPECT_FALSE(skipped.Stop());

    // The setting is written only now, so the first manager above ran with no setting file.
    std::ofstream(dir_ + "/tunnel.conf") << "DangerousScriptExecution = 1\n";
    ::chmod((dir_ + "/tunnel.conf").c_str(), 0644);
    TunnelManager failing(Config("PreUp = exit 4\n"), "runner-fail");
    ASSERT_FALSE(failing.Start());
    auto err = failing.Wait();
    ASSERT_TRUE(err);
    auto* code = base::errors::As<ExitCode>(err);
    ASSERT_NE(code, nullptr);
    // 14 is the code whose service text names a failed configuration script command.
    EXPECT_EQ(code->code, 14u);
    EXPECT_EQ(tundev::LookupInterface("runner-fail"), 0u) << "the interface went with the failed start";
  });
}

}  // namespace
}  // namespace tunnelservice
