// The whole connect path in a namespace bed: the program runs headless inside the client
// namespace; the service stand-in (tools/demo-service) and a WireGuard peer (wireguard-go) run in
// the server namespace behind the veth. ConnectAWG over the loopback bridge
// brings a real tunnel up that carries traffic, and DisconnectAWG leaves the routes as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/child_process.h"
#include "netns/netns_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::Bridge;
using testing_support::BridgeReply;
using testing_support::ChildProcess;
using testing_support::ProgramCopy;
using testing_support::TempDir;

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The TUN interfaces of the client namespace, by kernel name.
std::string TunLinks(const netns::Bed& bed) {
  return Trimmed(netns::Run("ip -n " + bed.ns('a') + " -o link show type tun | awk -F': ' '{print $2}'").output);
}

// The bytes the peer has received from the client.
long long PeerReceived(const netns::Bed& bed) {
  std::string out = bed.InNs('b', "wg show " + bed.ifname('b') + " transfer").output;
  std::smatch m;
  return std::regex_search(out, m, std::regex(R"(\t([0-9]+)\t)")) ? std::stoll(m[1]) : -1;
}

std::string IpPath() { return Trimmed(netns::Run("command -v ip").output); }

// A bridge call made from inside the client namespace, where the program's loopback is.
BridgeReply CallIn(const netns::Bed& bed, const Bridge& bridge, const std::string& method, const std::string& args = "[]") {
  BridgeReply reply;
  std::string err = netns::InNamespace(bed.ns('a'), [&] { reply = bridge.Call(method, args, std::chrono::seconds(60)); });
  if (!err.empty()) reply.body = err;
  return reply;
}

// The routes of the client namespace, both families.
std::string Routes(const netns::Bed& bed) {
  return netns::Run("ip -n " + bed.ns('a') + " -4 route show table all | grep -v ' table local'; ip -n " + bed.ns('a') +
                    " -6 route show table all | grep -v ' table local'")
      .output;
}

class ConnectInNamespaces : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (!netns::HaveWireguardGo()) GTEST_SKIP() << "needs wireguard-go (Debian package wireguard-go)";
    bed_ = std::make_unique<netns::Bed>("c");
    ASSERT_TRUE(bed_->up());
    const std::string dir = state_.path().string();
    // The peer: wireguard-go in the server namespace, its tunnel address 10.201.0.2.
    ASSERT_EQ(bed_->Script("start " + bed_->name() + " b wggo " + bed_->ifname('b')).code, 0);
    ASSERT_EQ(netns::Run("umask 077 && wg genkey > " + dir + "/client.key && wg pubkey < " + dir + "/client.key > " + dir +
                         "/client.pub && wg genkey > " + dir + "/peer.key && wg pubkey < " + dir + "/peer.key > " + dir +
                         "/peer.pub")
                  .code,
              0);
    ASSERT_EQ(bed_->InNs('b', "sh -c 'wg set " + bed_->ifname('b') + " private-key " + dir + "/peer.key listen-port 51002 peer $(cat " +
                                  dir + "/client.pub) allowed-ips 10.201.0.1/32 && ip addr add 10.201.0.2/24 dev " +
                                  bed_->ifname('b') + " && ip link set " + bed_->ifname('b') + " up'")
                  .code,
              0);
    // The client namespace's physical network: a default route over the veth (with a metric of at
    // least 100, which a tunnel leaves as it is).
    ASSERT_EQ(bed_->InNs('a', "ip route add default via 10.200.0.2 metric 200").code, 0);

    // The configuration the service hands out: everything through the tunnel.
    std::ofstream(dir + "/tunnel.conf") << "[Interface]\nPrivateKey = " << Trimmed(testing_support::ReadFile(dir + "/client.key"))
                                        << "\nAddress = 10.201.0.1/24\n\n[Peer]\nPublicKey = "
                                        << Trimmed(testing_support::ReadFile(dir + "/peer.pub"))
                                        << "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 10.200.0.2:51002\nPersistentKeepalive = 25\n";
  }

  // Starts the service stand-in in the server namespace, reached over the veth (the physical
  // network, which the watcher's bypass client uses), and the program in the client namespace;
  // `document` is the application configuration the stand-in serves instead of its own.
  void StartProgram(const std::string& document = "") {
    const std::string dir = state_.path().string();
    std::vector<std::string> service_argv = {IpPath(), "netns", "exec", bed_->ns('b'), DEMO_SERVICE_PATH, "--listen",
                                             "10.200.0.2:18080", "--awg-config", dir + "/tunnel.conf", "--otp-code", "1234"};
    if (!document.empty()) {
      std::ofstream(dir + "/config.json") << document;
      service_argv.insert(service_argv.end(), {"--config-document", dir + "/config.json"});
    }
    service_ = std::make_unique<ChildProcess>(service_argv);
    auto m = service_->WaitForOutput(std::regex(R"(listening on (http://[0-9.]+:[0-9]+))"), 20s);
    ASSERT_EQ(m.size(), 2u) << "the service stand-in did not start";
    service_url_ = m[1];

    // Machine paths of the tunnel under this test's folder, so that concurrent runs never meet.
    std::vector<std::string> env = copy_.Env("netns-token", {"AWG_CONFIG_URL=" + service_url_ + "/brenvoapp/desktop/config.json",
                                                            "BRENVO_TUNNEL_JOURNAL=" + dir + "/journal",
                                                            "BRENVO_TUNNEL_DATA_DIR=" + dir + "/data", "BRENVO_UAPI_DIR=" + dir + "/uapi"});
    program_ = std::make_unique<ChildProcess>(std::vector<std::string>{IpPath(), "netns", "exec", bed_->ns('a'), copy_.exe().string(),
                                                                       "--headless", "--bridge-listen", "127.0.0.1:0"},
                                              env);
    bridge_ = testing_support::WaitForBridge(*program_, 30s);
    ASSERT_GT(bridge_.port, 0) << "the program did not start its bridge";
  }
  void TearDown() override {
    if (program_ && HasFailure()) std::fprintf(stderr, "program log:\n%s\n", copy_.LogText().c_str());
    program_.reset();
    service_.reset();
  }

  // Pings the peer's tunnel address through the tunnel only (the address is also reachable over
  // the veth): the pings are answered and the peer's receive counter grows.
  void ExpectTrafficThroughTheTunnel() {
    std::string tun = TunLinks(*bed_);
    ASSERT_FALSE(tun.empty());
    long long received = PeerReceived(*bed_);
    netns::CmdResult ping = bed_->InNs('a', "ping -c 3 -i 0.2 -W 2 -I " + tun + " 10.201.0.2");
    EXPECT_EQ(ping.code, 0) << ping.output;
    EXPECT_GT(PeerReceived(*bed_), received);
  }

  // Signs in by e-mail code; answers the subscription id.
  std::string SignIn() {
    EXPECT_EQ(CallIn(*bed_, bridge_, "GetOTPCode", R"(["anna@example.com","mobile_request",""])").status, 200);
    BridgeReply r = CallIn(*bed_, bridge_, "CheckOTPCode", R"(["anna@example.com","1234"])");
    std::smatch m;
    if (!std::regex_search(r.body, m, std::regex(R"re("public_request_id":"([^"]+)")re"))) return "";
    return m[1];
  }
  std::string Status() { return CallIn(*bed_, bridge_, "GetAWGStatus").body; }
  // The program's log: its log files, then the tunnel's ring log, where every line goes once a
  // tunnel has started.
  // The program's log file holds every line, also after the tunnel's ring log started beside it.
  std::string Log() { return copy_.LogText(); }

  TempDir state_{"brenvo-connect"};
  std::unique_ptr<netns::Bed> bed_;
  ProgramCopy copy_{BRENVOAPP_PATH, "brenvo-connect-app"};
  std::unique_ptr<ChildProcess> service_;
  std::unique_ptr<ChildProcess> program_;
  std::string service_url_;
  Bridge bridge_;
};

TEST_F(ConnectInNamespaces, ConnectCarriesTrafficAndDisconnectRestoresTheRoutes) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  std::string id = SignIn();
  ASSERT_FALSE(id.empty());
  const std::string routes_before = Routes(*bed_);

  BridgeReply connect = CallIn(*bed_, bridge_, "ConnectAWG", R"([")" + id + R"(","brenvoapp",""])");
  ASSERT_EQ(connect.body, R"({"result":null})");
  std::string status;
  for (int i = 0; i < 100 && (status = Status()) != R"({"result":"connected"})"; ++i) std::this_thread::sleep_for(200ms);
  ASSERT_EQ(status, R"({"result":"connected"})");

  // Traffic through the tunnel (bound to it: the peer's address is also reachable over the veth)
  // to the peer's tunnel address, and the default route now in it.
  ASSERT_NO_FATAL_FAILURE(ExpectTrafficThroughTheTunnel());
  EXPECT_THAT(bed_->InNs('a', "ip route get 192.0.2.1").output, HasSubstr("dev " + TunLinks(*bed_)));
  EXPECT_EQ(CallIn(*bed_, bridge_, "IsAWGConnected").body, R"({"result":true})");

  ASSERT_EQ(CallIn(*bed_, bridge_, "DisconnectAWG").body, R"({"result":null})");
  EXPECT_EQ(Status(), R"({"result":"disconnected"})");
  EXPECT_EQ(Routes(*bed_), routes_before);
  EXPECT_EQ(TunLinks(*bed_), "");
  EXPECT_THAT(copy_.LogText(), HasSubstr("[ui] ConnectAWG publicRequestID=" + id + " keyType=brenvoapp"));
  EXPECT_THAT(copy_.LogText(), HasSubstr("[watcher] AWG config watcher started interval=12h0m0s"));
}

TEST_F(ConnectInNamespaces, AChangedConfigurationReconnectsSilentlyWithinOneMinute) {
  const std::string document =
      R"({"product_name":"brenvoapp","api_base_url":"http://10.200.0.2:18080",)"
      R"("connections":[{"title":"AmneziaWG","relative_path":"client-api/v1/download-awg-key","key_type":"brenvoapp",)"
      R"("vpn_type":"awg"}],"is_background_config_refresh_enabled":true,"config_refresh_interval_minutes":1})";
  ASSERT_NO_FATAL_FAILURE(StartProgram(document));
  std::string id = SignIn();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(CallIn(*bed_, bridge_, "ConnectAWG", R"([")" + id + R"(","brenvoapp",""])").body, R"({"result":null})");
  std::string status;
  for (int i = 0; i < 100 && (status = Status()) != R"({"result":"connected"})"; ++i) std::this_thread::sleep_for(200ms);
  ASSERT_EQ(status, R"({"result":"connected"})");
  EXPECT_THAT(Log(), HasSubstr("[watcher] AWG config watcher started interval=1m0s"));

  // After the first check (5 s after start, same text: nothing happens) the service hands out
  // another text for the same tunnel; the next check, one minute later, replaces the tunnel.
  auto downloads = [&] {
    std::string text = Log();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("[api] DownloadAWGKey url=", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (int i = 0; i < 100 && downloads() < 2; ++i) std::this_thread::sleep_for(200ms);
  ASSERT_EQ(downloads(), 2u);  // the connect's and the first check's
  auto changed_at = std::chrono::steady_clock::now();
  std::ofstream(state_.path() / "tunnel.conf", std::ios::app) << "# rotated\n";
  std::string log;
  for (int i = 0; i < 90 && (log = Log()).find("silent reconnect") == std::string::npos; ++i) std::this_thread::sleep_for(1s);
  EXPECT_THAT(log, testing::ContainsRegex(R"(\[watcher\] config changed old=[0-9a-f]{8} new=[0-9a-f]{8}, silent reconnect)"));
  EXPECT_GT(std::chrono::steady_clock::now() - changed_at, 30s);  // at the minute's tick, not before
  for (int i = 0; i < 100 && (status = Status()) != R"({"result":"connected"})"; ++i) std::this_thread::sleep_for(200ms);
  ASSERT_EQ(status, R"({"result":"connected"})");
  ASSERT_NO_FATAL_FAILURE(ExpectTrafficThroughTheTunnel());
  EXPECT_THAT(Log(), testing::Not(HasSubstr("silent reconnect failed")));
  ASSERT_EQ(CallIn(*bed_, bridge_, "DisconnectAWG").body, R"({"result":null})");
}

}  // namespace
