// The VLESS manager of a program run as an ordinary user (nobody, no capability) in the VLESS bed:
// the proxy core's TUN inbound runs in the tunnel helper, v2ray serves in the server namespace.
#include <filesystem>
#include <fstream>

#include "awg/awg_netns_bed.h"
#include "tunnelhelper/helper_copy.h"
#include "vless/bed.h"

namespace {

using namespace std::chrono_literals;
using netns::awgbed::Driver;
namespace fs = std::filesystem;

// Runs the VLESS manager as an ordinary user in a client namespace and checks, through its command
// driver, that a connect routes IPv4 and IPv6 traffic through the helper's adapter to v2ray. It
// also checks that both a clean disconnect and a SIGKILL of the program put the routes and
// resolv.conf back. SetUp builds the namespace bed, the servers for each address family and a
// helper copy, then fills a per-test directory owned by that user. StartUserDriver must come after
// SetUp, since it uses the environment string and product name SetUp derives. TearDown releases
// the driver first, before the servers, helper copy and bed it runs against.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class HelperVlessNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skip checks run before anything is built, so a skipped test leaves TearDown only empty
    // pointers to reset.
    if (auto why = vbed::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = helpertest::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    bed_ = std::make_unique<vbed::Bed>();
    ASSERT_TRUE(bed_->ok()) << bed_->error();
    servers_ = std::make_unique<vbed::Servers>(bed_->server_ns(), vbed::kHost);
    servers6_ = std::make_unique<vbed::Servers>(bed_->server_ns(), vbed::kHost6);
    copy_ = std::make_unique<helpertest::HelperCopy>();
    ASSERT_TRUE(copy_->ok());
    // Everything the program and its helper write belongs to the user they run as.
    user_ = bed_->dir() + "/user";
    // These are the directories the variables in env_ point at, created ahead so the program never
    // needs to create them under the bed's own directory.
    for (const char* d : {"/journal", "/home", "/tmp", "/data"}) fs::create_directories(user_ + d);
    std::ofstream(user_ + "/resolv.conf") << "nameserver 10.210.0.2\n";
    std::ofstream(user_ + "/envelope.json") << vbed::Envelope("tcp", servers_->dns);
    // chmod 755 only lets the user pass through the bed's directory, while chown hands over just
    // the user subtree, including the files written above.
    netns::Run("chmod 755 " + bed_->dir() + " && chown -R 65534:65534 " + user_);
    // The pid remainder keeps the adapter name short and apart from concurrent runs. For example,
    // pid 1234567 gives "v34567", and the adapter becomes "v34567-vless", which is 12 characters
    // and inside the kernel's interface-name limit.
    product_ = "v" + std::to_string(::getpid() % 100000);
    // A space-separated list of assignments given to the driver, so every file the program and
    // helper touch lands under user_ instead of the host's real locations.
    env_ = "BRENVO_RESOLV_CONF=" + user_ + "/resolv.conf BRENVO_TUNNEL_JOURNAL=" + user_ + "/journal/tunnel.journal LOCALAPPDATA=" +
           user_ + "/home TMPDIR=" + user_ + "/tmp BRENVO_TUNNEL_DATA_DIR=" + user_ + "/data BRENVO_UAPI_DIR=" + user_ + "/uapi";
  }
  void TearDown() override {
    driver_.reset();
    servers_.reset();
    servers6_.reset();
    copy_.reset();
    bed_.reset();
  }
  // The program starts in the client namespace through the helper copy's wrapper and logs to
  // program.log, which Log() reads. A driver that never became ready is still returned, so the
  // following Call fails with the log attached.
  Driver& StartUserDriver() {
    driver_ = std::make_unique<Driver>(bed_->client_ns(), env_, product_ + " vless", copy_->Wrapper(), copy_->driver(),
                                       user_ + "/program.log");
    EXPECT_TRUE(driver_->ready());
    return *driver_;
  }
  // Both families: the helper routes IPv6 into the adapter too.
  std::string Routes() { return bed_->InNs('c', "ip -4 route show table all; ip -6 route show table all").output; }
  // Only printable runs of at least 3 characters are kept, so the log can be attached to failure
  // messages even if it holds other bytes.
  std::string Log() { return netns::Run("strings -n 3 " + user_ + "/program.log").output; }

  std::unique_ptr<vbed::Bed> bed_;
  std::unique_ptr<vbed::Servers> servers_, servers6_;
  std::unique_ptr<helpertest::HelperCopy> copy_;
  std::unique_ptr<Driver> driver_;
  std::string user_, product_, env_;
};

TEST_F(HelperVlessNetns, AnOrdinaryUserConnectsAndDisconnectRestoresRoutesAndDns) {
  // Snapshots are taken before the program starts, so the checks after disconnect compare against
  // untouched state.
  std::string routes = Routes(), resolv = ReadText(user_ + "/resolv.conf");
  Driver& d = StartUserDriver();
  ASSERT_EQ(d.Call("connect " + user_ + "/envelope.json"), "ok") << Log();
  EXPECT_EQ(d.Call("status"), "connected");
  std::string link = bed_->InNs('c', "ip -o link show " + product_ + "-vless").output;
  ASSERT_FALSE(link.empty()) << bed_->InNs('c', "ip -o link").output;
  // One-line link output starts with the index and a colon, so the text before the first ':' is
  // the ifindex. For example, "7: v34567-vless: ..." gives "7", which the driver must report.
  EXPECT_EQ(d.Call("ifindex"), link.substr(0, link.find(':')));
  EXPECT_NE(ReadText(user_ + "/resolv.conf"), resolv) << "DNS points into the adapter";

  std::string why;
  bool same = false;
  // InNamespace returns an empty string once the lambda has run inside the client namespace. Here
  // 30 << 20 bytes, which is 30 MiB, go through the tunnel and are compared by digest.
  ASSERT_EQ(vbed::InNamespace(bed_->client_ns(), [&] { same = vbed::DigestTransfer(vbed::kHost, servers_->tcp_digest, 30 << 20, &why); }), "");
  EXPECT_TRUE(same) << why << Log();
  EXPECT_EQ(vbed::InNamespace(bed_->client_ns(), [&] { why = vbed::HttpGet(vbed::kHost, servers_->http); }), "");
  // The HTTP server echoes the peer address it saw, which must be the v2ray host rather than the
  // client's veth address.
  EXPECT_EQ(why, std::string(vbed::Servers::kHttpBody) + vbed::kHost + "\n") << "the server side sees v2ray's address";
  EXPECT_EQ(vbed::InNamespace(bed_->client_ns(), [&] { why = vbed::HttpGet(vbed::kHost6, servers6_->http); }), "");
  EXPECT_EQ(why, std::string(vbed::Servers::kHttpBody) + vbed::kHost6 + "\n") << "IPv6 goes through v2ray as well" << Log();
  // The proxy server stays on the physical link.
  EXPECT_NE(bed_->InNs('c', "ip route get 10.210.0.2").output.find(bed_->client_veth()), std::string::npos);

  ASSERT_EQ(d.Call("disconnect"), "ok");
  EXPECT_EQ(d.Call("status"), "disconnected");
  EXPECT_EQ(d.Call("ifindex"), "0");
  // The dumps of every table in both families must match exactly; an extra or leftover route fails
  // the test.
  EXPECT_EQ(Routes(), routes);
  EXPECT_EQ(ReadText(user_ + "/resolv.conf"), resolv);
  std::string log = Log();
  // The log must name the adapter the program reported, and must carry the core's own log lines
  // passed through.
  EXPECT_NE(log.find("[vless] tunnel connected name=" + product_ + "-vless ifindex="), std::string::npos) << log;
  EXPECT_NE(log.find("[mihomo] info "), std::string::npos) << log;
}

TEST_F(HelperVlessNetns, AKilledProgramsCoreIsUndoneWithinTwoSeconds) {
  std::string routes = Routes(), resolv = ReadText(user_ + "/resolv.conf");
  Driver& d = StartUserDriver();
  ASSERT_EQ(d.Call("connect " + user_ + "/envelope.json"), "ok") << Log();
  // Connecting must have changed the routes; otherwise the restoration checked below would prove
  // nothing.
  ASSERT_NE(Routes(), routes);
  auto killed = std::chrono::steady_clock::now();
  d.Kill9();
  // Polls every 50 ms, for at most 2 s, and stops early once both routes and resolv.conf are back.
  // The checks after it report whichever came first.
  while (std::chrono::steady_clock::now() - killed < 2s && (Routes() != routes || ReadText(user_ + "/resolv.conf") != resolv))
    std::this_thread::sleep_for(50ms);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  // The time is recorded as a test property so restoration speed shows up in the test report even
  // when the test passes.
  RecordProperty("restored_after_ms", static_cast<int>(took.count()));
  EXPECT_EQ(Routes(), routes) << "after " << took.count() << " ms";
  EXPECT_EQ(ReadText(user_ + "/resolv.conf"), resolv);
  // No TUN link may survive the killed program.
  EXPECT_EQ(bed_->InNs('c', "ip -o link show type tun").output, "");
}

}  // namespace
