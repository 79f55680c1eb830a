// The stand-in's real peers in a namespace bed: the stand-in runs in the server namespace with
// --peers; a client namespace signs in, downloads AmneziaWG configurations (every AmneziaWG
// parameter and ObfsPsk), brings each up with awgd through our configuration reader, and reaches
// the page and the resolver behind the tunnel. A new revision and the other server carry traffic too,
// and the VLESS envelopes connect our VLESS manager to v2ray over tcp and tls.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "base/context.h"
#include "conf/parser.h"
#include "conf/uapi.h"
#include "core/child_process.h"
#include "netns/netns_util.h"
#include "vless/manager.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::ChildProcess;
using testing_support::TempDir;

struct Reply {
  int status = 0;
  std::string body;
};

// An HTTP request made from inside `ns`.
Reply Http(const std::string& ns, const std::string& host, int port, const std::string& method, const std::string& path,
           const std::string& body = "") {
  Reply out;
  std::string err = netns::InNamespace(ns, [&] {
    httplib::Client c(host, port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    auto r = method == "GET" ? c.Get(path, {{"X-Device-Id", "peers-test"}})
                             : c.Post(path, {{"X-Device-Id", "peers-test"}}, body, "application/json");
    if (r) out = {r->status, r->body};
  });
  if (!err.empty()) out.body = err;
  return out;
}

// A DNS query for `name` (type A) sent from inside `ns`; answers the reply's bytes.
std::string DnsQuery(const std::string& ns, const std::string& server, const std::string& name) {
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  std::string reply;
  netns::InNamespace(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, server.c_str(), &sa.sin_addr);
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    if (::poll(&p, 1, 5000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  return reply;
}

class DemoServicePeers : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (netns::Run("command -v v2ray && command -v openssl").code != 0) GTEST_SKIP() << "needs v2ray and openssl";
    bed_ = std::make_unique<netns::Bed>("d");
    ASSERT_TRUE(bed_->up());
    ASSERT_EQ(bed_->InNs('a', "ip route add default via 10.200.0.2 metric 200").code, 0);
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        DEMO_SERVICE_PATH, "--netns", bed_->ns('b'), "--listen", "10.200.0.2:8080", "--admin-listen", "127.0.0.1:0", "--peers",
        "--otp-code", "1234", "--state-dir", state_.path().string(), "--awgd", AWGD_PATH});
    auto listening = service_->WaitForOutput(std::regex(R"(listening on http://10\.200\.0\.2:8080)"), 60s);
    ASSERT_EQ(listening.size(), 1u) << service_->Stdout() << service_->Stderr();
    auto admin = service_->WaitForOutput(std::regex(R"(admin on http://127\.0\.0\.1:(\d+))"), 1s);
    ASSERT_EQ(admin.size(), 2u);
    admin_port_ = std::stoi(admin[1]);
  }
  void TearDown() override {
    if (service_ && HasFailure()) std::fprintf(stderr, "stand-in:\n%s%s\n", service_->Stdout().c_str(), service_->Stderr().c_str());
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Wait(20s), 0);
    }
    service_.reset();
    // Its peers went with it.
    if (bed_) {
      EXPECT_EQ(bed_->InNs('b', "ip -o link show type tun").output, "");
    }
  }

  std::string SignIn() {
    Http(bed_->ns('a'), "10.200.0.2", 8080, "POST", "/client-api/v1/request-email-verification",
         R"({"email":"anna@example.com","reason":"mobile_request"})");
    Reply r = Http(bed_->ns('a'), "10.200.0.2", 8080, "POST", "/client-api/v1/check-email-otp",
                   R"({"email":"anna@example.com","otp_code":"1234"})");
    std::smatch m;
    return std::regex_search(r.body, m, std::regex(R"re("public_request_id":"([^"]+)")re")) ? m[1].str() : "";
  }

  // Brings the configuration up on the client's awgd, routing only the page's network into it.
  void BringUp(const std::string& text) {
    auto config = conf::FromWgQuick(text, "demo");
    ASSERT_TRUE(config) << config.error().message() << "\n" << text;
    auto uapi = conf::ToUapi(*config);
    ASSERT_TRUE(uapi) << uapi.error().message();
    const std::string dev = bed_->ifname('a');
    if (!started_) {
      ASSERT_EQ(bed_->Script("start " + bed_->name() + " a awgd " + dev).code, 0);
      started_ = true;
    }
    ASSERT_EQ(netns::UapiSet(dev, "replace_peers=true\n" + *uapi), "errno=0");
    ASSERT_EQ(bed_->InNs('a', "ip addr flush dev " + dev).code, 0);
    for (const auto& a : config->Interface.Addresses) ASSERT_EQ(bed_->InNs('a', "ip addr add " + a.String() + " dev " + dev).code, 0);
    ASSERT_EQ(bed_->InNs('a', "ip link set " + dev + " mtu " + std::to_string(conf::InterfaceMTU(config->Interface)) + " up").code, 0);
    auto route = bed_->InNs('a', "ip route replace 198.51.100.0/24 dev " + dev);
    ASSERT_EQ(route.code, 0) << route.output;
  }

  // Expects the page's /whoami, seen from the client, to answer `want` within 20 s: a tunnel just
  // configured answers once its first handshake is through.
  void ExpectWhoAmI(const std::string& host, const std::string& want) {
    std::string body;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      body = Http(bed_->ns('a'), host, 80, "GET", "/whoami").body;
      if (body == want) return;
    }
    ADD_FAILURE() << "whoami of " << host << ": " << body << ", want " << want;
  }

  std::unique_ptr<netns::Bed> bed_;
  TempDir state_{"demo-peers"};
  std::unique_ptr<ChildProcess> service_;
  int admin_port_ = 0;
  bool started_ = false;
};

TEST_F(DemoServicePeers, HandedOutConfigurationsCarryTrafficToThePageAndTheResolver) {
  // Before any tunnel the page answers over the veth: "direct".
  ExpectWhoAmI("198.51.100.10", R"({"client":"10.200.0.1","via":"direct","server":""})");
  std::string id = SignIn();
  ASSERT_FALSE(id.empty());

  const std::string download = "/client-api/v1/download-awg-key?public_request_id=" + id;
  Reply nl = Http(bed_->ns('a'), "10.200.0.2", 8080, "GET", download);
  ASSERT_EQ(nl.status, 200) << nl.body;
  for (const char* key : {"Jc = ", "Jmin = ", "Jmax = ", "S1 = ", "S2 = ", "S3 = ", "S4 = ", "H1 = ", "H4 = ", "I1 = ", "J1 = ",
                          "Itime = ", "ObfsPsk = ", "DNS = 198.51.100.10", "Endpoint = 10.200.0.2:51820"})
    EXPECT_THAT(nl.body, HasSubstr(key));
  ASSERT_NO_FATAL_FAILURE(BringUp(nl.body));
  ExpectWhoAmI("198.51.100.10", R"({"client":"10.231.0.2","via":"awg","server":"NL"})");
  // The same subscription gets the same key again.
  EXPECT_EQ(Http(bed_->ns('a'), "10.200.0.2", 8080, "GET", download).body, nl.body);

  // The resolver behind the tunnel: a demo name, and NXDOMAIN for others.
  std::string answer = DnsQuery(bed_->ns('a'), "198.51.100.10", "demo.brenvo.test");
  ASSERT_GE(answer.size(), 16u);
  EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\xc6\x33\x64\x0a", 4));  // 198.51.100.10
  std::string missing = DnsQuery(bed_->ns('a'), "198.51.100.10", "other.example");
  ASSERT_GE(missing.size(), 4u);
  EXPECT_EQ(missing[3] & 0x0F, 3);

  // A new revision: a new key and address on the same server, working at once.
  httplib::Client admin("127.0.0.1", admin_port_);
  auto rotated = admin.Post("/admin/rotate", "", "text/plain");
  ASSERT_TRUE(rotated && rotated->status == 200);
  Reply next = Http(bed_->ns('a'), "10.200.0.2", 8080, "GET", download);
  ASSERT_NE(next.body, nl.body);
  ASSERT_NO_FATAL_FAILURE(BringUp(next.body));
  ExpectWhoAmI("198.51.100.10", R"({"client":"10.231.0.3","via":"awg","server":"NL"})");

  // The other server, by country, with its own parameters.
  Reply de = Http(bed_->ns('a'), "10.200.0.2", 8080, "GET", download + "&iso_country_code=DE");
  ASSERT_EQ(de.status, 200);
  EXPECT_THAT(de.body, HasSubstr("Endpoint = 10.200.0.2:51821"));
  ASSERT_NO_FATAL_FAILURE(BringUp(de.body));
  ExpectWhoAmI("198.51.100.10", R"({"client":"10.232.0.2","via":"awg","server":"DE"})");
  // The route-listed page stays outside the tunnel.
  ExpectWhoAmI("203.0.113.10", R"({"client":"10.200.0.1","via":"direct","server":""})");
}

TEST_F(DemoServicePeers, VLESSEnvelopesConnectToV2rayOverTcpAndTls) {
  std::string id = SignIn();
  ASSERT_FALSE(id.empty());
  // The program's side: our VLESS manager in the client namespace, trusting the stand-in's certificate.
  const std::string dir = state_.path().string();
  setenv("SSL_CERT_FILE", (dir + "/ca-bundle.pem").c_str(), 1);
  setenv("BRENVO_RESOLV_CONF", (dir + "/client-resolv.conf").c_str(), 1);
  setenv("BRENVO_TUNNEL_JOURNAL", (dir + "/client.journal").c_str(), 1);
  setenv("LOCALAPPDATA", (dir + "/client-home").c_str(), 1);
  for (const std::string transport : {"tcp", "tls"}) {
    SCOPED_TRACE(transport);
    Reply envelope = Http(bed_->ns('a'), "10.200.0.2", 8080, "GET",
                          "/vless-api/v1/download-vless-key?public_request_id=" + id + "&transport=" + transport);
    ASSERT_EQ(envelope.status, 200) << envelope.body;
    std::string whoami;
    ASSERT_EQ(netns::InNamespace(bed_->ns('a'),
                                 [&] {
                                   auto manager = vless::NewManager("d" + std::to_string(::getpid() % 10000));
                                   base::Error err = manager->Connect(base::Context::Background(), envelope.body);
                                   ASSERT_FALSE(err) << err.message();
                                   httplib::Client c("198.51.100.10", 80);
                                   c.set_read_timeout(10);
                                   if (auto r = c.Get("/whoami")) whoami = r->body;
                                   (void)manager->Disconnect(base::Context::Background());
                                 }),
              "");
    EXPECT_EQ(whoami, R"({"client":"198.51.100.10","via":"vless","server":""})");
  }
  for (const char* v : {"SSL_CERT_FILE", "BRENVO_RESOLV_CONF", "BRENVO_TUNNEL_JOURNAL", "LOCALAPPDATA"}) unsetenv(v);
}

}  // namespace
