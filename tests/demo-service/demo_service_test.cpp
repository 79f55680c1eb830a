// The service stand-in on loopback, as the program and the tests meet it: sign-in by printed
// codes, subscriptions in every status, server change and device limits, the mirror documents,
// and the admin endpoints that change what it serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/json.h"
#include "core/child_process.h"
#include "core/config/config.h"
#include "core/models/models.h"
#include "core/vpnkey/vpnkey.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::ChildProcess;
using testing_support::TempDir;

// A status of 0 with an empty body means no HTTP reply arrived at all (see Send).
struct Reply {
  int status = 0;
  std::string body;
};

// The stand-in started with `args` on loopback, with the client API and the admin endpoints.
class StandIn {
 public:
  explicit StandIn(std::vector<std::string> args) {
    std::vector<std::string> argv = {DEMO_SERVICE_PATH, "--listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0"};
    // Extra arguments follow the listen flags, such as the fixture files from Files() or limits.
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv);
    auto api = process_->WaitForOutput(std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"), 10s);
    auto admin = process_->WaitForOutput(std::regex(R"(admin on http://127\.0\.0\.1:(\d+))"), 1s);
    // A match with its one capture group has size 2: the whole line and the port digits.
    if (api.size() == 2 && admin.size() == 2) {
      api_port_ = std::stoi(api[1]);
      admin_port_ = std::stoi(admin[1]);
    }
  }
  bool ok() const { return api_port_ > 0 && admin_port_ > 0; }
  ChildProcess& process() { return *process_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(api_port_); }

  // Client requests carry X-Device-Id "device-1" unless told otherwise. The device-limit test
  // relies on this default to bind the first device.
  Reply Get(const std::string& path, const std::string& device = "device-1") { return Send("GET", api_port_, path, "", device); }
  Reply Post(const std::string& path, const std::string& body, const std::string& device = "device-1") {
    return Send("POST", api_port_, path, body, device);
  }
  Reply Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    // An empty device means Send adds no X-Device-Id header, so admin calls carry none.
    return Send(method, admin_port_, path, body, "");
  }

  // Signs `email` in with the code the stand-in printed; answers the subscription id.
  std::string SignIn(const std::string& email) {
    // The request reply is ignored; success is judged only by the printed code and the check that
    // follows.
    Post("/client-api/v1/request-email-verification", R"({"email":")" + email + R"(","reason":"mobile_request"})");
    std::string quoted = std::regex_replace(email, std::regex(R"([.+])"), R"(\$&)");
    auto code = process_->WaitForOutput(std::regex("one-time code for " + quoted + ": (\\d{4})"), 5s);
    // An empty id signals failure to callers, which assert on it.
    if (code.size() != 2) return "";
    Reply r = Post("/client-api/v1/check-email-otp", R"({"email":")" + email + R"(","otp_code":")" + code[1] + R"("})");
    auto d = base::json::Unmarshal<core::models::DefaultResponse>(r.body);
    // Any missing layer of the decoded reply, or a body that does not parse, also yields an empty
    // id.
    if (!d || !d->Data || !d->Data->Request) return "";
    return d->Data->Request->PublicRequestID;
  }

 private:
  // A fresh client is built per request. Any method other than GET, PUT or DELETE is sent as POST
  // with a JSON body.
  static Reply Send(const std::string& method, int port, const std::string& path, const std::string& body, const std::string& device) {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h;
    if (!device.empty()) h.emplace("X-Device-Id", device);
    httplib::Result r = method == "GET"    ? c.Get(path, h)
                        : method == "PUT"  ? c.Put(path, h, body, "application/json")
                        : method == "DELETE" ? c.Delete(path, h)
                                             : c.Post(path, h, body, "application/json");
    // A transport failure (no connection, no reply) answers a zeroed Reply, not an exception.
    if (!r) return {};
    return {r->status, r->body};
  }

  std::unique_ptr<ChildProcess> process_;
  int api_port_ = 0, admin_port_ = 0;
};

// Takes the first "code" string value in the body, or "" when there is none. Success bodies
// therefore compare equal to an empty expected error.
std::string ErrorCode(const Reply& r) {
  std::smatch m;
  return std::regex_search(r.body, m, std::regex(R"re("code":"([^"]*)")re")) ? m[1].str() : "";
}

class DemoService : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "awg.conf") << "[Interface]\nPrivateKey = x\n";
    std::ofstream(dir_.path() / "vless.json") << R"({"data":{"mihomo_config":{"mode":"rule"}}})";
  }
  std::vector<std::string> Files() const {
    return {"--awg-config", (dir_.path() / "awg.conf").string(), "--vless-config", (dir_.path() / "vless.json").string()};
  }
  TempDir dir_{"demo-service-test"};
};

TEST_F(DemoService, SignInTakesTheLastPrintedCodeOnceAndStopsGuessing) {
  StandIn s(Files());
  ASSERT_TRUE(s.ok()) << s.process().Stdout() << s.process().Stderr();
  // An address without '@' is refused with 400.
  EXPECT_EQ(s.Post("/client-api/v1/request-email-verification", R"({"email":"no-at-sign","reason":"mobile_request"})").status, 400);
  const std::string ask = R"({"email":"anna@example.com","reason":"mobile_request"})";
  Reply sent = s.Post("/client-api/v1/request-email-verification", ask);
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"data":"ok"})");
  auto printed = s.process().WaitForOutput(std::regex(R"(one-time code for anna@example\.com: (\d{4}))"), 5s);
  ASSERT_EQ(printed.size(), 2u);
  // The admin endpoint tells the same code.
  EXPECT_EQ(s.Admin("GET", "/admin/otp?email=anna@example.com").body, R"({"email":"anna@example.com","code":")" + printed[1] + R"("})");

  auto check = [&](const std::string& code) {
    return s.Post("/client-api/v1/check-email-otp", R"({"email":"anna@example.com","otp_code":")" + code + R"("})");
  };
  // The wrong code only has to differ from the printed one. If 0000 was printed, 0001 is used;
  // otherwise 0000.
  const std::string wrong = printed[1] == "0000" ? "0001" : "0000";
  Reply r = check(wrong);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorCode(r), "invalid_otp_code");
  r = check(printed[1]);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("simplified_status":"paid")"));
  EXPECT_THAT(r.body, HasSubstr(R"("is_brand_new":true)"));
  EXPECT_EQ(ErrorCode(check(printed[1])), "invalid_otp_code");  // a code signs in once

  // Five wrong guesses end the code.
  s.Post("/client-api/v1/request-email-verification", ask);
  // The fresh request issues a new code. Against it the first four wrong guesses are refused as
  // invalid, and the fifth below ends the code with 429.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ErrorCode(check(wrong)), "invalid_otp_code");
  r = check(wrong);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(ErrorCode(r), "too_many_attempts");
}

TEST_F(DemoService, EveryStatusAnswersAsTheServiceDoes) {
  struct Case {
    std::string email;
    std::string status;  // in the sign-in's record
    int get_status;
    std::string get_error;
    int download_status;
    std::string download_error;
    bool change_available;
  };
  const std::vector<Case> cases = {
      {"anna@example.com", "paid", 200, "", 200, "", true},
      {"trial@example.com", "trial", 200, "", 200, "", true},
      {"expired+1@example.com", "trial_expired", 200, "", 403, "subscription_inactive", false},
      {"blocked@example.com", "blocked", 403, "blocked", 403, "blocked", false},
      {"deleted@example.com", "deleted", 404, "request_deleted", 404, "request_deleted", false},
  };
  StandIn s(Files());
  ASSERT_TRUE(s.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    std::string id = s.SignIn(c.email);
    ASSERT_FALSE(id.empty());
    auto state = s.Admin("GET", "/admin/state").body;
    // This only checks that the status appears somewhere in the whole admin state body.
    EXPECT_THAT(state, HasSubstr(R"("simplified_status":")" + c.status + R"(")"));
    Reply get = s.Get("/client-api/v1/get-request?public_request_id=" + id);
    EXPECT_EQ(get.status, c.get_status) << get.body;
    EXPECT_EQ(ErrorCode(get), c.get_error);
    if (c.get_status == 200) {
      EXPECT_THAT(get.body, HasSubstr(R"("simplified_status":")" + c.status + R"(")"));
    }
    // Both the AmneziaWG and the VLESS download must answer the same status and error for a case.
    for (const char* path : {"/client-api/v1/download-awg-key", "/vless-api/v1/download-vless-key"}) {
      Reply d = s.Get(std::string(path) + "?public_request_id=" + id);
      EXPECT_EQ(d.status, c.download_status) << path << " " << d.body;
      EXPECT_EQ(ErrorCode(d), c.download_error) << path;
    }
    Reply check = s.Get("/client-api/v1/check-change-server?public_request_id=" + id);
    // Availability is only checked when get-request succeeded; other statuses are not checked
    // here.
    if (c.get_status == 200) {
      EXPECT_THAT(check.body, HasSubstr(c.change_available ? R"("is_change_server_available":true)" : R"("is_change_server_available":false)"));
    }
  }
  EXPECT_EQ(ErrorCode(s.Get("/client-api/v1/get-request?public_request_id=pr-unknown")), "request_not_found");
}

TEST_F(DemoService, AdminChangesStatusAndConfigurationsAndStaysOffTheClientListener) {
  StandIn s(Files());
  ASSERT_TRUE(s.ok());
  std::string id = s.SignIn("anna@example.com");
  ASSERT_FALSE(id.empty());
  const std::string download = "/client-api/v1/download-awg-key?public_request_id=" + id;
  Reply first = s.Get(download);
  ASSERT_EQ(first.status, 200);
  // The first download is the fixture file unchanged.
  EXPECT_EQ(first.body, "[Interface]\nPrivateKey = x\n");

  // A new revision is a new text (the watcher's fingerprint changes), by the admin endpoint or SIGHUP.
  EXPECT_EQ(s.Admin("POST", "/admin/rotate").status, 200);
  Reply second = s.Get(download);
  EXPECT_NE(second.body, first.body);
  s.process().Signal(SIGHUP);
  // Revisions count from 1: /admin/rotate made revision 2 and SIGHUP makes 3. The pattern has no
  // capture group, so a match has size 1.
  ASSERT_EQ(s.process().WaitForOutput(std::regex("configuration of " + id + " changed: revision 3"), 5s).size(), 1u);
  EXPECT_NE(s.Get(download).body, second.body);

  // An access key of the subscription, as the service issues them.
  std::smatch key;
  std::string key_reply = s.Admin("GET", "/admin/access-key?public_request_id=" + id).body;
  ASSERT_TRUE(std::regex_search(key_reply, key, std::regex(R"re("key":"(vpn://[A-Za-z0-9_-]+)")re"))) << key_reply;
  auto decoded = core::vpnkey::Decode(key[1].str());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->APIKey, id);
  EXPECT_EQ(decoded->APIEndpoint, s.url());

  // Status changes: blocked, then paid again.
  EXPECT_EQ(s.Admin("POST", "/admin/subscription?public_request_id=" + id + "&status=blocked").status, 200);
  EXPECT_EQ(ErrorCode(s.Get("/client-api/v1/get-request?public_request_id=" + id)), "blocked");
  EXPECT_EQ(s.Admin("POST", "/admin/subscription?public_request_id=" + id + "&status=paid").status, 200);
  EXPECT_EQ(s.Get("/client-api/v1/get-request?public_request_id=" + id).status, 200);
  // An unknown status name is refused with 400 and an unknown subscription with 404.
  EXPECT_EQ(s.Admin("POST", "/admin/subscription?public_request_id=" + id + "&status=gold").status, 400);
  EXPECT_EQ(s.Admin("POST", "/admin/subscription?public_request_id=pr-unknown&status=paid").status, 404);

  // A served document replaces the generated one until it is taken back.
  EXPECT_EQ(s.Admin("PUT", "/admin/config-document", R"({"product_name":"brenvoapp","api_base_url":"http://x"})").status, 200);
  // While set, the uploaded document is served verbatim at the mirror path.
  EXPECT_EQ(s.Get("/brenvoapp/desktop/config.json").body, R"({"product_name":"brenvoapp","api_base_url":"http://x"})");
  EXPECT_EQ(s.Admin("DELETE", "/admin/config-document").status, 200);
  EXPECT_THAT(s.Get("/brenvoapp/desktop/config.json").body, HasSubstr(R"("api_base_url":")" + s.url() + R"(")"));

  // The admin endpoints are not on the client's listener.
  EXPECT_EQ(s.Get("/admin/state").status, 404);
  EXPECT_EQ(s.Post("/admin/rotate", "").status, 404);
}

TEST_F(DemoService, AdminListensOnLoopbackOnly) {
  ChildProcess p({DEMO_SERVICE_PATH, "--listen", "127.0.0.1:0", "--admin-listen", "0.0.0.0:0"});
  // A non-loopback admin address makes it exit with status 2 and print usage.
  EXPECT_EQ(p.Wait(10s), 2);
  EXPECT_THAT(p.Stderr(), HasSubstr("usage: demo-service"));
}

TEST_F(DemoService, ServerChangesAndDevicesHaveTheirLimits) {
  auto args = Files();
  // Allows two server changes and one bound device per subscription.
  args.insert(args.end(), {"--change-server-limit", "2", "--key-limit", "1"});
  StandIn s(args);
  ASSERT_TRUE(s.ok());
  std::string id = s.SignIn("anna@example.com");
  ASSERT_FALSE(id.empty());
  const std::string change = R"({"public_request_id":")" + id + R"(","key_type":"brenvoapp"})";
  const std::string check = "/client-api/v1/check-change-server?public_request_id=" + id + "&key_type=brenvoapp";
  // texts[0] is the text before any change; each loop pass appends the text after one change.
  std::vector<std::string> texts = {s.Get("/client-api/v1/download-awg-key?public_request_id=" + id).body};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s.Get(check).body, R"({"data":{"is_change_server_available":true},"error":null})");
    EXPECT_EQ(s.Post("/client-api/v1/change-server", change).body, R"({"data":{"success":true},"error":null})");
    texts.push_back(s.Get("/client-api/v1/download-awg-key?public_request_id=" + id).body);
  }
  EXPECT_NE(texts[1], texts[0]);  // the other server
  EXPECT_EQ(texts[2], texts[0]);  // and back
  // With a limit of 2, after two changes the check reports false and a third change is refused
  // with 429.
  EXPECT_EQ(s.Get(check).body, R"({"data":{"is_change_server_available":false},"error":null})");
  Reply refused = s.Post("/client-api/v1/change-server", change);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(ErrorCode(refused), "change_server_limit_exceeded");
  // Raising the limit to 3 through the admin endpoint lets exactly one more change through.
  EXPECT_EQ(s.Admin("POST", "/admin/change-server-limit?value=3").status, 200);
  EXPECT_EQ(s.Post("/client-api/v1/change-server", change).status, 200);

  // One device: device-1 is bound by its download; device-2 is refused until it forces the binding.
  const std::string download = "/client-api/v1/download-awg-key?public_request_id=" + id;
  // device-1 was bound by the downloads above, under the default header. With a limit of one
  // device, device-2 is refused even on get-request.
  EXPECT_EQ(ErrorCode(s.Get("/client-api/v1/get-request?public_request_id=" + id, "device-2")), "key_limit_exceeded");
  EXPECT_EQ(ErrorCode(s.Get(download, "device-2")), "key_limit_exceeded");
  // force_update_device moves the binding to device-2, after which device-1 is the one refused.
  EXPECT_EQ(s.Get(download + "&force_update_device=true", "device-2").status, 200);
  EXPECT_EQ(s.Get("/client-api/v1/get-request?public_request_id=" + id, "device-2").status, 200);
  EXPECT_EQ(ErrorCode(s.Get(download, "device-1")), "key_limit_exceeded");
}

TEST_F(DemoService, MirrorDocumentsRouteListAndUpdateOffer) {
  // The archive sits next to the fixture files; its path is handed to /admin/update below.
  std::ofstream(dir_.path() / "brenvoapp-1.1.0.76.zip") << "PK-archive";
  auto args = Files();
  args.insert(args.end(), {"--refresh-minutes", "1"});
  StandIn s(args);
  ASSERT_TRUE(s.ok());
  auto config = base::json::Unmarshal<core::config::AppConfig>(s.Get("/brenvoapp/desktop/config.json").body);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->APIBaseURL, s.url());
  // The interval comes from --refresh-minutes 1.
  EXPECT_EQ(config->ConfigRefreshIntervalMinutes, 1);
  EXPECT_TRUE(config->IsBackgroundConfigRefreshEnabled);
  EXPECT_TRUE(config->HasVPNType("awg"));
  ASSERT_TRUE(config->Connections && config->Connections->size() == 1);
  const auto& kind = config->Connections->front();
  EXPECT_EQ(kind.KeyType, "brenvoapp");
  EXPECT_EQ(kind.RelativePathVLESS, "vless-api/v1/download-vless-key");
  EXPECT_EQ(kind.LocalRoutingLink.value_or(""), s.url() + "/routes/local.zone");
  EXPECT_TRUE(config->HasSetting("vpn_type"));
  // No update is offered until /admin/update is called.
  EXPECT_EQ(config->UpdateInfo.AvailableVersion, "");

  Reply routes = s.Get("/routes/local.zone");
  EXPECT_THAT(routes.body, HasSubstr("\n203.0.113.0/24\n"));
  EXPECT_THAT(s.Get("/brenvoapp/desktop/country-list.json").body, HasSubstr(R"("iso_country_code":"NL")"));
  EXPECT_THAT(s.Get("/client-api/v1/countries").body, HasSubstr(R"({"data":{"countries":[)"));
  EXPECT_THAT(s.Get("/brenvoapp/desktop/help-config.json").body, HasSubstr(R"("topics":[{"id":"start")"));

  const std::string zip = (dir_.path() / "brenvoapp-1.1.0.76.zip").string();
  EXPECT_EQ(s.Admin("POST", "/admin/update?version=1.1.0.76&zip=" + zip).status, 200);
  config = base::json::Unmarshal<core::config::AppConfig>(s.Get("/brenvoapp/desktop/config.json").body);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->UpdateInfo.AvailableVersion, "1.1.0.76");
  // The download URL is built from the archive's file name under /updates on the client listener.
  // Any other name there answers 404.
  EXPECT_EQ(config->UpdateInfo.DownloadURL, s.url() + "/updates/brenvoapp-1.1.0.76.zip");
  EXPECT_EQ(s.Get("/updates/brenvoapp-1.1.0.76.zip").body, "PK-archive");
  EXPECT_EQ(s.Get("/updates/other.zip").status, 404);
}

}  // namespace
