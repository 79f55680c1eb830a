// Connection orchestration against a service stand-in on loopback and tunnel manager test
// doubles: the early errors, the transport rules, transport switching, the record of the last
// connect, split routing, the configuration watcher's check and the server change.
#include "core/orchestrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/app.h"
#include "core/child_process.h"
#include "core/manager_test_double.h"
#include "core/operations.h"
#include "core/runtime_test_double.h"
#include "core/service_stand_in.h"
#include "core/shared_app_test_peer.h"
#include "http/loopback_server.h"

namespace core {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing_support::CallLog;
using testing_support::kTunnelConfig;
using testing_support::ManagerTestDouble;
using testing_support::RuntimeTestDouble;
using testing_support::ServiceStandIn;

// A second configuration that differs from kTunnelConfig, so the watcher's fingerprint changes;
// its Endpoint host is what LastServerIP reports after a refresh.
constexpr const char* kChangedConfig =
    "[Interface]\nPrivateKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAddress = 10.8.0.3/32\n\n"
    "[Peer]\nPublicKey = BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.10:51820\n";

// Builds one connection kind whose title is its key type. Local routing is available exactly when
// a routing link is given. Paths and type are stored as passed, blanks and extra slashes included,
// which the transport tests depend on.
config::Connection Kind(std::string key_type, std::string awg_path, std::string vless_path, std::string vpn_type,
                        std::optional<std::string> routing_link = std::nullopt) {
  config::Connection c;
  c.Title = key_type;
  c.KeyType = std::move(key_type);
  c.RelativePath = std::move(awg_path);
  c.RelativePathVLESS = std::move(vless_path);
  c.VPNType = std::move(vpn_type);
  c.IsLocalRoutingAvailable = routing_link.has_value();
  c.LocalRoutingLink = std::move(routing_link);
  return c;
}

// A route list server: "/ru.txt" answers one prefix per line; every request is counted.
class ListServer {
 public:
  ListServer() {
    // One request per connection: the route loader's own client keeps no connection that would
    // hold the server's stop.
    server_.server().set_keep_alive_max_count(1);
    // Two prefixes around a comment line; the log's "ru=2" shows the comment is skipped when the
    // list is read.
    server_.server().Get("/ru.txt", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content("5.0.0.0/8\n# comment\n31.0.0.0/8\n", "text/plain");
    });
    server_.Start();
  }
  std::string url(const std::string& path) const { return server_.url() + path; }
  std::atomic<int> requests{0};

 private:
  testing_http::LoopbackServer server_;
};

// A loopback address nobody listens on: every request to it fails at once.
std::string ClosedURL() {
  // Binds a loopback port and closes it at once, so nothing listens there and connections are
  // refused without waiting for a timeout.
  int port = 0;
  int fd = testing_http::BindLoopback(&port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + "/ru.txt";
}

class Orchestration : public testing::Test {
 protected:
  // Wires the SharedApp by hand through SharedAppTestPeer instead of a normal start. It sets file
  // storage, a config whose base URL is the local service, two API clients to that same address,
  // both manager doubles and the runtime double.
  void SetUp() override {
    auto storage = storage::NewFileStorage("brenvoapp");
    ASSERT_TRUE(storage);
    storage_ = *storage;
    SharedAppTestPeer::storage(app_) = storage_;
    config::AppConfig& cfg = SharedAppTestPeer::app_config(app_);
    cfg.APIBaseURL = service_.url();
    // main has a padded awg path and a reachable route list. vless-kind has a slashed, padded
    // VLESS path and a padded upper-case type. awg-only has no VLESS path. unlisted-routes has a
    // list URL that refuses connections.
    cfg.Connections = std::vector<config::Connection>{
        Kind("main", " /awg/path", "/vless/path", "", lists_.url("/ru.txt")),
        Kind("vless-kind", "", "//vless/path ", " VLESS "),
        Kind("awg-only", "/awg/path", "", "awg"),
        Kind("unlisted-routes", "/awg/path", "", "awg", ClosedURL()),
    };
    SharedAppTestPeer::api_client(app_) =
        api::Client::NewClient(service_.url(), "brenvoapp-desktop/1.1.0.75", "device-1", "2.1", std::chrono::seconds(10), "");
    SharedAppTestPeer::bypass_api_client(app_) =
        api::Client::NewClient(service_.url(), "brenvoapp-desktop/1.1.0.75", "device-1", "2.1", std::chrono::seconds(10), "");
    SharedAppTestPeer::SetManagers(app_, awg_, vless_);
    SharedAppTestPeer::SetRuntime(app_, runtime_);
  }

  // Calls through the catalogue, as the page does: the answer's JSON or "error: TEXT".
  std::string Call(std::string_view name, const std::string& args) {
    // The arguments are parsed as a positional JSON array. The result is already JSON text, so a
    // success with no value reads "null".
    auto r = CallOperation(app_, name, base::json::Dom::parse(args));
    return r ? *r : "error: " + r.error().message();
  }
  void SavePreference(std::optional<std::string> vpn_type) {
    models::Preferences prefs;
    // With nullopt the map stays empty, so the saved preferences hold no vpn_type.
    if (vpn_type) prefs.SettingValues["vpn_type"] = *vpn_type;
    ASSERT_FALSE(storage_->SavePreferences(&prefs));
  }
  // The events sent to the page.
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    // Only runtime calls starting with "awg_" are events for the page; the runtime double's other
    // records are skipped.
    for (const auto& c : runtime_->calls())
      if (c.starts_with("awg_")) events.push_back(c);
    return events;
  }

  ::testing_support::TempHome home_;
  ::testing_support::LogCapture log_;
  ServiceStandIn service_;
  ListServer lists_;
  CallLog calls_;
  std::shared_ptr<ManagerTestDouble> awg_ = std::make_shared<ManagerTestDouble>("awg", calls_);
  std::shared_ptr<ManagerTestDouble> vless_ = std::make_shared<ManagerTestDouble>("vless", calls_);
  std::shared_ptr<RuntimeTestDouble> runtime_ = std::make_shared<RuntimeTestDouble>();
  std::shared_ptr<storage::FileStorage> storage_;
  // Declared after everything it is handed, so it is built after those members and, by reverse
  // destruction order, destroyed before them.
  SharedApp app_{"brenvoapp"};
};

// On a bare SharedApp each operation reports the first missing piece. The API client is checked
// before anything else, even an empty publicRequestID, and status queries need a manager.
// DisconnectAWG with nothing to take down succeeds.
TEST(OrchestrationBeforeStartup, AnswersThePrerequisiteTexts) {
  SharedApp app("brenvoapp");
  auto call = [&](std::string_view name, const std::string& args) {
    auto r = CallOperation(app, name, base::json::Dom::parse(args));
    return r ? *r : "error: " + r.error().message();
  };
  EXPECT_EQ(call("ConnectAWG", R"(["pr1","main",""])"), "error: API client is not initialized");
  EXPECT_EQ(call("ConnectAWGWithOptions", R"(["pr1","main","",{"local_route":true}])"), "error: API client is not initialized");
  EXPECT_EQ(call("GetAWGStatus", "[]"), "error: tunnel manager is not initialized");
  EXPECT_EQ(call("IsAWGConnected", "[]"), "error: tunnel manager is not initialized");
  EXPECT_EQ(call("CheckChangeServer", R"(["pr1","main",""])"), "error: API client is not initialized");
  EXPECT_EQ(call("ChangeServer", R"(["pr1","main",""])"), "error: API client is not initialized");
  EXPECT_EQ(call("DisconnectAWG", "[]"), "null");  // nothing to take down

  // Once a client exists, the manager check comes before the argument check: an empty
  // publicRequestID still gets the managers' text.
  SharedAppTestPeer::api_client(app) = api::Client::NewClient("http://127.0.0.1:9", "ua", "dev", "2.1", {}, "");
  EXPECT_EQ(call("ConnectAWG", R"(["","main",""])"), "error: tunnel managers are not initialized");
}

// Argument checks fail before any request reaches the service, as the unchanged request count
// confirms: an empty ID, an unknown kind, and VLESS asked of a kind without a VLESS path. The
// service's own codes come back as bare texts, and both pr-deleted and pr-gone end as
// request_deleted.
TEST_F(Orchestration, EarlyErrorsInTheirOrder) {
  struct Row {
    const char* op;
    const char* args;
    std::string want;
    bool reaches_service;
  };
  const Row rows[] = {
      {"ConnectAWG", R"(["","nope",""])", "publicRequestID is empty", false},
      {"ConnectAWG", R"(["pr1","nope",""])", R"(unknown connection key_type="nope")", false},
      {"ConnectAWGWithOptions", R"(["pr1","awg-only","",{"vpn_type":"vless"}])",
       R"(connection "awg-only" has no relative_path_vless — cannot run as VLESS)", false},
      {"ConnectAWG", R"(["pr-limit","main",""])", "key_limit_exceeded", true},
      {"ConnectAWG", R"(["pr-deleted","main",""])", "request_deleted", true},
      {"ConnectAWG", R"(["pr-gone","main",""])", "request_deleted", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    size_t before = service_.Requests().size();
    EXPECT_EQ(Call(r.op, r.args), "error: " + r.want);
    EXPECT_EQ(service_.Requests().size() > before, r.reaches_service);
  }
  // The client's own text for any other failure.
  EXPECT_THAT(Call("ConnectAWG", R"(["pr-broken","main",""])"), HasSubstr("boom"));
  // An empty configuration from the service is refused before any manager is called.
  service_.SetConfig("");
  EXPECT_EQ(Call("ConnectAWG", R"(["pr1","main",""])"), "error: received empty tunnel config");
  EXPECT_THAT(calls_.Calls(), IsEmpty());  // no manager was touched by any of these

  service_.SetConfig(kTunnelConfig);
  awg_->FailConnect("failed to start tunnel: no TUN device");
  // A manager's failure comes back as its own text and leaves no record of the connect.
  EXPECT_EQ(Call("ConnectAWG", R"(["pr1","main",""])"), "error: failed to start tunnel: no TUN device");
  EXPECT_FALSE(app_.orchestrator().LastConnect().Valid);
}

// The transport comes from the call's vpn_type if it is awg or vless, otherwise from the saved
// preference, otherwise from the kind's own type. Each is trimmed and compared without regard to
// case, and an empty kind type means awg.
TEST_F(Orchestration, TransportFromTheOptionsThenTheSavedPreferenceThenTheConnection) {
  struct Row {
    const char* options_type;
    std::optional<std::string> saved;
    const char* key_type;
    const char* want;
  };
  const Row rows[] = {
      {"", std::nullopt, "main", "awg"},      // a kind without a type is AmneziaWG
      {"", " VLESS ", "main", "vless"},       // the preference in any case, with blanks
      {"", "\tAwG\n", "vless-kind", "awg"},   // ... and over the kind's own type
      {"awg", "vless", "main", "awg"},        // the options win
      {" Vless ", "awg", "main", "vless"},
      {"wireguard", "vless", "main", "vless"},  // an unknown option is passed over
      {"", "bogus", "vless-kind", "vless"},   // the kind's type, normalised
      {"", std::nullopt, "awg-only", "awg"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.key_type) + " options=" + r.options_type + " saved=" + r.saved.value_or("none"));
    SavePreference(r.saved);
    calls_.Clear();
    // Builds the four-element argument array with the options object last; an empty vpn_type is
    // sent explicitly.
    std::string args = std::string(R"(["pr1",")") + r.key_type + R"(","",{"vpn_type":")" + r.options_type + R"("}])";
    ASSERT_EQ(Call("ConnectAWGWithOptions", args), "null");
    // back() is the last manager call, so a Disconnect of the other transport made before it does
    // not affect this check.
    EXPECT_EQ(calls_.Calls().back(), std::string(r.want) + ":Connect");
    EXPECT_EQ(app_.orchestrator().LastConnect().Options.VPNType, r.want);
    // The path of the transport: leading blanks and "/" removed.
    EXPECT_THAT(service_.Requests().back(), HasSubstr(std::string("GET /") + r.want + "/path?"));
  }
}

// Connecting again on the same transport calls Connect on the same manager with no Disconnect
// first, and the new country reaches the service as iso_country_code. Switching to vless takes awg
// down first, then makes the vless manager the active one.
TEST_F(Orchestration, SwitchingTransportsDisconnectsTheOldOneFirstAndTheSameOneIsReplaced) {
  ASSERT_EQ(Call("ConnectAWG", R"(["pr1","main","nl"])"), "null");
  ASSERT_EQ(Call("ConnectAWG", R"(["pr1","main","de"])"), "null");
  EXPECT_THAT(calls_.Calls(), ElementsAre("awg:Connect", "awg:Connect"));  // the manager replaces its tunnel
  EXPECT_THAT(service_.Requests().back(), HasSubstr("iso_country_code=de"));

  ASSERT_EQ(Call("ConnectAWGWithOptions", R"(["pr1","main","de",{"vpn_type":"vless"}])"), "null");
  EXPECT_THAT(calls_.Calls(), ElementsAre("awg:Connect", "awg:Connect", "awg:Disconnect", "vless:Connect"));
  EXPECT_EQ(app_.orchestrator().ActiveMgrSnapshot(), vless_);
  EXPECT_EQ(app_.orchestrator().LastConnect().Options.VPNType, "vless");
  EXPECT_EQ(Call("GetAWGStatus", "[]"), R"("connected")");

  // A failed disconnect of the old transport is only logged.
  vless_->FailDisconnect();
  // Back to awg: vless's disconnect fails and is logged under the ConnectAWG tag, yet the connect
  // still goes ahead and awg becomes active.
  ASSERT_EQ(Call("ConnectAWG", R"(["pr1","main","de"])"), "null");
  EXPECT_THAT(log_.Text(), HasSubstr("[ui] ConnectAWG: previous transport disconnect failed: vless disconnect failed"));
  EXPECT_EQ(app_.orchestrator().ActiveMgrSnapshot(), awg_);
}

// Follows LastConnect, LastConfigHash and the active manager through four steps: a success, a
// failed connect on the same manager, a failed switch, and a disconnect with no active manager.
TEST_F(Orchestration, RecordOfTheLastConnectThroughConnectFailureAndDisconnect) {
  Orchestrator& o = app_.orchestrator();
  EXPECT_EQ(o.ActiveMgrSnapshot(), nullptr);
  EXPECT_FALSE(o.LastConnect().Valid);
  EXPECT_EQ(o.LastConfigHash(), "");

  ASSERT_EQ(Call("ConnectAWGWithOptions", R"(["pr1","awg-only","nl",{"local_route":true}])"), "null");
  // The record holds the request ID, kind and country, and the options as actually used:
  // local_route true and the resolved transport awg.
  const ConnectSnapshot connected{true, "pr1", "awg-only", "nl", {true, "awg"}};
  EXPECT_EQ(o.LastConnect(), connected);
  // The fingerprint is the SHA-256 of the configuration text as downloaded, and the server IP is
  // read from that text.
  EXPECT_EQ(o.LastConfigHash(), Sha256Hex(kTunnelConfig));
  EXPECT_EQ(o.ActiveMgrSnapshot(), awg_);
  EXPECT_EQ(app_.api_client()->LastServerIP(), "203.0.113.9");
  EXPECT_THAT(log_.Text(), HasSubstr("[ui] ConnectAWG publicRequestID=pr1 keyType=awg-only isoCountryCode=nl local_route=true "
                                     "vpn_type=awg(server=awg)"));

  // A failed connect with the same manager changes nothing.
  service_.SetConfig(kChangedConfig);
  awg_->FailConnect("boom");
  EXPECT_EQ(Call("ConnectAWG", R"(["pr2","main",""])"), "error: boom");
  EXPECT_EQ(o.LastConnect(), connected);
  EXPECT_EQ(o.LastConfigHash(), Sha256Hex(kTunnelConfig));
  EXPECT_EQ(o.ActiveMgrSnapshot(), awg_);

  // A failed connect that switched transports leaves no active manager, the record unchanged.
  vless_->FailConnect("vless boom");
  EXPECT_EQ(Call("ConnectAWG", R"(["pr2","vless-kind",""])"), "error: vless boom");
  // The old manager was already taken down for the switch, so no manager is left active.
  EXPECT_EQ(o.ActiveMgrSnapshot(), nullptr);
  EXPECT_EQ(o.LastConnect(), connected);

  // With no active manager a disconnect cleans up both transports and succeeds even if both fail.
  awg_->FailDisconnect();
  vless_->FailDisconnect();
  calls_.Clear();
  EXPECT_EQ(Call("DisconnectAWG", "[]"), "null");
  // Both managers are called, awg then vless, even after the first fails. Each failure is logged
  // rather than returned.
  EXPECT_THAT(calls_.Calls(), ElementsAre("awg:Disconnect", "vless:Disconnect"));
  EXPECT_THAT(log_.Text(), HasSubstr("[ui] DisconnectAWG: awg best-effort cleanup: awg disconnect failed"));
  EXPECT_THAT(log_.Text(), HasSubstr("[ui] DisconnectAWG: vless best-effort cleanup: vless disconnect failed"));
  EXPECT_FALSE(o.LastConnect().Valid);
  EXPECT_EQ(o.LastConfigHash(), "");
}

// DisconnectAWG keeps the manager active, so status queries still reach it and report
// disconnected. The record is cleared before the manager runs, so it stays cleared even when
// Disconnect fails and that failure is returned.
TEST_F(Orchestration, DisconnectKeepsTheManagerActiveAndFailsOnlyWithIt) {
  ASSERT_EQ(Call("ConnectAWG", R"(["pr1","main",""])"), "null");
  EXPECT_EQ(Call("IsAWGConnected", "[]"), "true");
  EXPECT_EQ(Call("DisconnectAWG", "[]"), "null");
  EXPECT_EQ(app_.orchestrator().ActiveMgrSnapshot(), awg_);
  EXPECT_EQ(Call("GetAWGStatus", "[]"), R"("disconnected")");
  EXPECT_EQ(Call("IsAWGConnected", "[]"), "false");

  ASSERT_EQ(Call("ConnectAWG", R"(["pr1","main",""])"), "null");
  awg_->FailDisconnect();
  EXPECT_EQ(Call("DisconnectAWG", "[]"), "error: awg disconnect failed");
  EXPECT_FALSE(app_.orchestrator().LastConnect().Valid);  // forgotten before the manager ran

  // Only the transports the configuration lists are cleaned up.
  SharedAppTestPeer::app_config(app_).Connections = std::vector<config::Connection>{Kind("awg-only", "/awg/path", "", "")};
  // With no active manager, DisconnectAWG cleans up the transports of the configured kinds. Only
  // awg is listed now, so vless is not called.
  app_.orchestrator().SetActiveMgr(nullptr);
  calls_.Clear();
  EXPECT_EQ(Call("DisconnectAWG", "[]"), "null");
  EXPECT_THAT(calls_.Calls(), ElementsAre("awg:Disconnect"));
}

// Shutdown disconnects the active manager and clears the connect record.
TEST_F(Orchestration, ShutdownTakesTheTunnelDown) {
  ASSERT_EQ(Call("ConnectAWG", R"(["pr1","main",""])"), "null");
  app_.Shutdown();
  EXPECT_THAT(calls_.Calls(), ElementsAre("awg:Connect", "awg:Disconnect"));
  EXPECT_FALSE(app_.orchestrator().LastConnect().Valid);
}

// Connect and disconnect are serialised: a disconnect started during a held Connect reaches no
// manager until the connect finishes, while GetAWGStatus answers at once with "connecting". The
// disconnect then takes the new tunnel down and clears the record the connect just made.
TEST_F(Orchestration, DisconnectDuringAConnectWaitsForItAndThenTakesTheNewTunnelDown) {
  awg_->HoldConnect();
  std::thread connect([&] { EXPECT_EQ(Call("ConnectAWG", R"(["pr1","main",""])"), "null"); });
  ASSERT_TRUE(awg_->WaitConnectEntered());
  std::thread disconnect([&] { EXPECT_EQ(Call("DisconnectAWG", "[]"), "null"); });
  // A fixed pause gives the disconnect thread time to block. If it did not wait, its Disconnect
  // would already show in the call log.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_THAT(calls_.Calls(), ElementsAre("awg:Connect"));  // the disconnect waits on the connect
  EXPECT_EQ(Call("GetAWGStatus", "[]"), R"("connecting")");  // status queries do not wait
  awg_->Release();
  connect.join();
  disconnect.join();
  EXPECT_THAT(calls_.Calls(), ElementsAre("awg:Connect", "awg:Disconnect"));
  EXPECT_FALSE(app_.orchestrator().LastConnect().Valid);
  EXPECT_EQ(Call("GetAWGStatus", "[]"), R"("disconnected")");
}

// With local_route on a kind that has a list link, the list is fetched once and its prefixes are
// cut out of the IPv4 catch-all route, while the IPv6 catch-all stays and neighbouring ranges stay
// in the tunnel. The log reports source=network and the two listed prefixes.
TEST_F(Orchestration, SplitRoutingFromTheListServerOrTheBuiltInListAndNeverForVLESS) {
  ASSERT_EQ(Call("ConnectAWGWithOptions", R"(["pr1","main","",{"local_route":true}])"), "null");
  EXPECT_EQ(lists_.requests, 1);
  std::string cfg = awg_->config();
  EXPECT_THAT(cfg, Not(HasSubstr("AllowedIPs = 0.0.0.0/0")));
  EXPECT_THAT(cfg, HasSubstr("AllowedIPs = ::/0"));
  EXPECT_THAT(cfg, HasSubstr("4.0.0.0/8"));  // the neighbour of 5.0.0.0/8 stays in the tunnel
  EXPECT_THAT(cfg, Not(HasSubstr("5.0.0.0/8")));
  EXPECT_THAT(log_.Text(), testing::ContainsRegex(R"(\[ui\] bypass_ru applied key_type=main source=network ru=2 allow=[0-9]+)"));
  // The fingerprint is the downloaded text's, before the rewrite.
  EXPECT_EQ(app_.orchestrator().LastConfigHash(), Sha256Hex(kTunnelConfig));

  // Every source unreachable: the built-in list.
  ASSERT_EQ(Call("ConnectAWGWithOptions", R"(["pr1","unlisted-routes","",{"local_route":true}])"), "null");
  // The log names the source as bundled, and the IPv4 catch-all is still split.
  EXPECT_THAT(log_.Text(), HasSubstr("[ui] bypass_ru applied key_type=unlisted-routes source=bundled"));
  EXPECT_THAT(awg_->config(), Not(HasSubstr("AllowedIPs = 0.0.0.0/0")));

  // A kind without local routing, no option, or VLESS: the configuration as downloaded.
  for (const char* args : {R"(["pr1","awg-only","",{"local_route":true}])", R"(["pr1","main","",{"local_route":false}])"}) {
    ASSERT_EQ(Call("ConnectAWGWithOptions", args), "null");
    EXPECT_EQ(awg_->config(), kTunnelConfig);
  }
  ASSERT_EQ(Call("ConnectAWGWithOptions", R"(["pr1","main","",{"local_route":true,"vpn_type":"vless"}])"), "null");
  EXPECT_EQ(vless_->config(), kTunnelConfig);
  // The count is still one: neither the kinds without the option nor the VLESS connect fetched the
  // list.
  EXPECT_EQ(lists_.requests, 1);
}

// The fingerprint is lower-case hexadecimal, 64 characters, compared against known SHA-256
// digests.
TEST(Fingerprint, IsLowerCaseHexadecimalSHA256) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- The configuration watcher's check ----

class ConfigRefresh : public Orchestration {
 protected:
  // Each check starts from an awg connection of main to nl. The call log and captured log are
  // emptied, so only the check's own effects remain.
  void SetUp() override {
    Orchestration::SetUp();
    ASSERT_EQ(Call("ConnectAWG", R"(["pr1","main","nl"])"), "null");
    calls_.Clear();
    log_.Clear();
  }
  // Runs one watcher pass on the calling thread, so no timing is involved.
  void Check() { app_.orchestrator().CheckAWGConfigOnce(); }
};

// The second download (the connect made the first) asks for the same path, country and request.
// The same fingerprint then means no manager call, no event and no watcher log line.
TEST_F(ConfigRefresh, UnchangedTextDoesNothing) {
  Check();
  EXPECT_EQ(service_.Downloads(), 2);
  EXPECT_THAT(service_.Requests().back(), HasSubstr("GET /awg/path?iso_country_code=nl&public_request_id=pr1"));
  EXPECT_THAT(calls_.Calls(), IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_THAT(log_.Text(), Not(HasSubstr("[watcher]")));
}

// A changed text reconnects the same manager with the new text and sends one awg_config_refreshed
// event. It logs the first eight hex characters of both fingerprints and keeps the connect record,
// and the server IP follows the new text.
TEST_F(ConfigRefresh, ChangedTextReconnectsSilentlyOnce) {
  service_.SetConfig(kChangedConfig);
  Check();
  EXPECT_THAT(calls_.Calls(), ElementsAre("awg:Connect"));
  EXPECT_EQ(awg_->config(), kChangedConfig);
  EXPECT_THAT(Events(), ElementsAre("awg_config_refreshed []"));
  EXPECT_THAT(log_.Text(), HasSubstr("[watcher] config changed old=" + Sha256Hex(kTunnelConfig).substr(0, 8) +
                                     " new=" + Sha256Hex(kChangedConfig).substr(0, 8) + ", silent reconnect"));
  EXPECT_EQ(app_.orchestrator().LastConfigHash(), Sha256Hex(kChangedConfig));
  EXPECT_EQ(app_.orchestrator().LastConnect().ISOCountryCode, "nl");  // the record stays
  EXPECT_EQ(app_.api_client()->LastServerIP(), "203.0.113.10");

  Check();  // the same text again
  EXPECT_THAT(calls_.Calls(), ElementsAre("awg:Connect"));
  EXPECT_THAT(Events(), ElementsAre("awg_config_refreshed []"));
}

// After a local_route connect, the refreshed text is split again before reconnecting, as the new
// Address and the missing IPv4 catch-all show. A failed reconnect keeps the previous fingerprint
// and sends no event. The manager then reports error, and the next check skips the download.
TEST_F(ConfigRefresh, SplitRoutingIsAppliedAgainAndAFailedReconnectKeepsTheOldFingerprint) {
  ASSERT_EQ(Call("ConnectAWGWithOptions", R"(["pr1","main","",{"local_route":true}])"), "null");
  service_.SetConfig(kChangedConfig);
  Check();
  EXPECT_THAT(awg_->config(), HasSubstr("Address = 10.8.0.3/32"));
  EXPECT_THAT(awg_->config(), Not(HasSubstr("AllowedIPs = 0.0.0.0/0")));

  service_.SetConfig(kTunnelConfig);
  awg_->FailConnect("device gone");
  Check();
  EXPECT_THAT(log_.Text(), HasSubstr("[watcher] silent reconnect failed: device gone"));
  EXPECT_EQ(app_.orchestrator().LastConfigHash(), Sha256Hex(kChangedConfig));
  EXPECT_THAT(Events(), ElementsAre("awg_config_refreshed []"));
  int downloads = service_.Downloads();
  Check();  // the manager reads "error" now: no download until the user connects again
  EXPECT_EQ(service_.Downloads(), downloads);
}

// A blocked answer sets the stored user's status to blocked and sends a single awg_blocked event
// over two checks. The tunnel is neither reconnected nor taken down and still reports connected.
TEST_F(ConfigRefresh, BlockedIsStoredOnceWithOneEventAndTheTunnelStays) {
  models::UserData user;
  user.PublicRequestID = "pr1";
  user.SimplifiedStatus = "paid";
  ASSERT_FALSE(storage_->Save(&user));
  service_.FailDownloads("blocked");
  Check();
  Check();
  EXPECT_THAT(Events(), ElementsAre("awg_blocked []"));
  auto stored = storage_->Load();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->SimplifiedStatus, "blocked");
  EXPECT_THAT(calls_.Calls(), IsEmpty());
  EXPECT_EQ(Call("GetAWGStatus", "[]"), R"("connected")");
  std::string text = log_.Text();
  // The blocked line must appear a second time after the first, so each check logs it even though
  // the event is sent once.
  size_t first = text.find("[watcher] user blocked by server, keeping tunnel up until next open");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("[watcher] user blocked by server", first + 1), std::string::npos);
}

// Unlike blocked, request_deleted sends an event at every check. Any other service code only logs
// the wrapped API error.
TEST_F(ConfigRefresh, DeletedSubscriptionIsReportedAtEveryCheck) {
  service_.FailDownloads("request_deleted");
  Check();
  Check();
  EXPECT_THAT(Events(), ElementsAre("awg_request_deleted []", "awg_request_deleted []"));
  EXPECT_THAT(log_.Text(), HasSubstr("[watcher] request deleted by server, notifying UI"));
  EXPECT_THAT(calls_.Calls(), IsEmpty());

  service_.FailDownloads("server_busy");
  Check();
  EXPECT_THAT(log_.Text(), HasSubstr("[watcher] DownloadAWGKey failed: API Error [server_busy]: m"));
}

// A user's disconnect during the download makes the check give up: when the gate opens, it finds
// the state changed, logs that, and neither reconnects nor sends an event.
TEST_F(ConfigRefresh, UserDisconnectingDuringTheDownloadAbortsTheReconnect) {
  testing_http::Gate gate;
  service_.SetConfig(kChangedConfig);
  service_.HoldDownloads(&gate);
  std::thread check([&] { Check(); });
  // Waits up to five seconds (500 steps of 10 ms) for the check to start its download; the connect
  // in SetUp made the first one.
  for (int i = 0; i < 500 && service_.Downloads() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Call("DisconnectAWG", "[]"), "null");  // does not wait: the check holds no lock now
  gate.Open();
  check.join();
  // Detaches the gate before it is destroyed at the end of the test.
  service_.HoldDownloads(nullptr);
  EXPECT_THAT(log_.Text(), HasSubstr("[watcher] user changed VPN state during refresh, aborting silent reconnect"));
  EXPECT_THAT(calls_.Calls(), ElementsAre("awg:Disconnect"));
  EXPECT_THAT(Events(), IsEmpty());
}

// Three conditions end the check early: the manager no longer reports connected, the recorded kind
// is gone from the configuration, or a user disconnect left no record. An unchanged download count
// shows the first and third, and a log line shows the second.
TEST_F(ConfigRefresh, NothingRecordedOrNotConnectedOrAKindGoneEndsTheCheck) {
  (void)awg_->Disconnect(base::Context::Background());  // the tunnel stopped by itself
  calls_.Clear();
  int downloads = service_.Downloads();
  Check();
  EXPECT_EQ(service_.Downloads(), downloads);

  ASSERT_EQ(Call("ConnectAWG", R"(["pr1","awg-only",""])"), "null");
  SharedAppTestPeer::app_config(app_).Connections = std::vector<config::Connection>{Kind("main", "/awg/path", "", "")};
  Check();
  EXPECT_THAT(log_.Text(), HasSubstr(R"([watcher] key_type="awg-only" no longer in AppConfig, skipping refresh)"));

  ASSERT_EQ(Call("DisconnectAWG", "[]"), "null");
  downloads = service_.Downloads();
  Check();
  EXPECT_EQ(service_.Downloads(), downloads);
}

// ---- The server change ----

TEST_F(ConfigRefresh, ServerChangeTakesTheTunnelDownWhateverTheAnswerAndOnlyWhenTheServiceAnswered) {
  // CheckChangeServer returns the service's answer as JSON and touches no manager.
  EXPECT_EQ(Call("CheckChangeServer", R"(["pr1","main","nl"])"), R"({"data":{"is_change_server_available":true},"error":null})");
  EXPECT_THAT(calls_.Calls(), IsEmpty());
  EXPECT_THAT(log_.Text(), HasSubstr("[ui] CheckChangeServer publicRequestID=pr1 keyType=main isoCountryCode=nl"));

  // ChangeServer takes the tunnel down and forgets the record and fingerprint after any answer
  // from the service, even one with success false.
  EXPECT_EQ(Call("ChangeServer", R"(["pr1","main","nl"])"), R"({"data":{"success":false},"error":null})");
  EXPECT_THAT(calls_.Calls(), ElementsAre("awg:Disconnect"));
  EXPECT_FALSE(app_.orchestrator().LastConnect().Valid);
  EXPECT_EQ(app_.orchestrator().LastConfigHash(), "");
  EXPECT_THAT(log_.Text(), HasSubstr("[ui] ChangeServer publicRequestID=pr1 keyType=main isoCountryCode=nl"));

  ASSERT_EQ(Call("ConnectAWG", R"(["pr1","main","nl"])"), "null");
  calls_.Clear();
  // When the request to the service fails, its error comes back, and the tunnel and the record
  // stay.
  service_.FailChangeServer();
  EXPECT_THAT(Call("ChangeServer", R"(["pr1","main","nl"])"), HasSubstr("change failed"));
  EXPECT_THAT(calls_.Calls(), IsEmpty());
  EXPECT_TRUE(app_.orchestrator().LastConnect().Valid);
}

}  // namespace
}  // namespace core
