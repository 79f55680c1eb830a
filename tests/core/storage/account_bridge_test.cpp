// The real program in headless mode, driven over its loopback bridge against a service on
// loopback: e-mail sign-in, the user data and preferences files, settings messages, countries and
// help content without any source, the device identifier, and access-key sign-in with every
// encoding and every failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/mutex.h"
#include "core/child_process.h"
#include "http/loopback_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AccessKey;
using testing_support::BigEndian32;
using testing_support::ChildProcess;
using testing_support::kUUIDv4;
using testing_support::ProgramCopy;
using testing_support::RawURLBase64;
using testing_support::ReadFile;
using testing_support::Zlib;

// The bridge's answer: {"result": ...}, {"error": "..."}, or {"transport": STATUS} when the call
// itself failed.
json CallJSON(const testing_support::Bridge& bridge, const std::string& method, json args) {
  // A status other than 200 becomes {"transport": status}, which keeps a failed call apart from a
  // method that answered with an error; json::parse throws if a 200 body is not JSON.
  auto r = bridge.Call(method, args.dump(), 60s);
  if (r.status != 200) return json{{"transport", r.status}};
  return json::parse(r.body);
}

// A service on loopback that also serves the configuration document naming itself.
class Service {
 public:
  Service() {
    auto& s = server_.server();
    // Runs before any route and notes the path, device-id header and user agent of every request,
    // including the configuration fetch and unrouted paths; Unhandled lets the matching route
    // still answer.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      base::MutexLock lk(mu_);
      seen_.push_back({req.path, req.get_header_value("X-Device-Id"), req.get_header_value("User-Agent")});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The document's api_base_url points back at this same server, with a trailing slash, so every
    // service call the program makes lands here; it declares one connection and two settings, a
    // select with default "awg" and a toggle with default "false".
    s.Get("/brenvoapp/desktop/config.json", [this](const httplib::Request&, httplib::Response& res) {
      json cfg = {{"product_name", "brenvoapp"},
                  {"api_base_url", url() + "/"},
                  {"replaced_payment_link", "https://brenvo.example/pay"},
                  {"connections", json::array({{{"title", "Main"}, {"relative_path", "client-api/v1/download-awg-key"},
                                                {"key_type", "brenvoapp"}}})},
                  {"settings", json::array({{{"key", "vpn_type"}, {"type", "select"}, {"title", "Protocol"},
                                             {"default_value", "awg"},
                                             {"select_options", json::array({{{"label", "AWG"}, {"value", "awg"}},
                                                                              {{"label", "VLESS"}, {"value", "vless"}}})}},
                                            {{"key", "notifications"}, {"type", "toggle"}, {"title", "Notifications"},
                                             {"default_value", "false"}}})}};
      res.set_content(cfg.dump(), "application/json");
    });
    s.Post("/client-api/v1/request-email-verification", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":"ok"})", "application/json");
    });
    // Any code other than "1234" gets a 400 invalid_otp_code; otherwise a trial record for pr-anna
    // carrying the e-mail taken from the request body.
    s.Post("/client-api/v1/check-email-otp", [](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      if (body["otp_code"] != "1234") return Error(res, 400, "invalid_otp_code", "Неверный код");
      res.set_content(json{{"data", {{"request", Subscription("pr-anna", "trial", body["email"])}}}}.dump(), "application/json");
    });
    // pr-limit answers 403 and pr-deleted answers 404; every other id gets a paid record with a
    // fixed e-mail.
    s.Get("/client-api/v1/get-request", [](const httplib::Request& req, httplib::Response& res) {
      std::string id = req.get_param_value("public_request_id");
      if (id == "pr-limit") return Error(res, 403, "key_limit_exceeded", "Слишком много устройств");
      if (id == "pr-deleted") return Error(res, 404, "request_deleted", "Удалена");
      res.set_content(json{{"data", {{"request", Subscription(id, "paid", "key@example.com")}}}}.dump(), "application/json");
    });
    // The same two-line configuration is returned whatever id is asked for.
    s.Get("/client-api/v1/download-awg-key", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[Interface]\nAddress = 10.8.0.2/32\n", "text/plain");
    });
    // No country list from this service.
    s.Get("/client-api/v1/countries", [](const httplib::Request&, httplib::Response& res) {
      // Always fails, so the program must fall back for its country list.
      Error(res, 500, "internal", "no countries here");
    });
    server_.Start();
  }

  std::string url() const { return server_.url(); }
  struct Seen {
    std::string path, device_id, user_agent;
  };
  // Returns a copy under the lock, because the server thread keeps appending to seen_.
  std::vector<Seen> Requests() {
    base::MutexLock lk(mu_);
    return seen_;
  }

  // alias and auto_renewal are null and price_rub is a string, so tests can check how these
  // survive the program's round trip.
  static json Subscription(const std::string& id, const std::string& status, const std::string& email) {
    return {{"public_request_id", id},    {"simplified_status", status}, {"paid_until", "2026-06-01T00:00:00Z"},
            {"payment_link", "https://service/pay"}, {"alias", nullptr},  {"is_brand_new", true},
            {"number_of_available_keys", 2},          {"key_limit", 3},     {"user", {{"email", email}}},
            {"auto_renewal", nullptr},                {"price_rub", "199.5"}, {"period", 30}, {"period_name", "month"}};
  }

 private:
  // Writes the service error envelope {"error":{"code","localized_message"}} with the given HTTP
  // status.
  static void Error(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
    res.status = status;
    res.set_content(json{{"error", {{"code", code}, {"localized_message", msg}}}}.dump(), "application/json");
  }
  testing_http::LoopbackServer server_;
  base::Mutex mu_;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
};

// Each test gets a fresh program copy and a fresh service: SetUp starts the program, TearDown
// stops it.
class AccountOverBridge : public testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  void Start() {
    // AWG_CONFIG_URL points the program at this fixture's configuration document, so all its
    // service traffic goes to service_.
    program_ = copy_.StartHeadless(copy_.Env("account-token", {"AWG_CONFIG_URL=" + service_.url() + "/brenvoapp/desktop/config.json"}));
    bridge_ = testing_support::WaitForBridge(*program_, 20s);
    // A port of 0 means the bridge never came up; the program's output is printed to show why.
    ASSERT_GT(bridge_.port, 0) << program_->Stdout() << program_->Stderr();
  }
  // Does nothing once the program has already been stopped, so tests that stop it early to read
  // the log leave TearDown harmless; a clean exit must return 0 within 10 seconds.
  void Stop() {
    if (!program_) return;
    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(10s), 0);
    program_.reset();
  }

  json Call(const std::string& method, json args = json::array()) { return CallJSON(bridge_, method, std::move(args)); }
  // A missing "result" is a non-fatal expectation, and the test then continues with a null value.
  json Result(const std::string& method, json args = json::array()) {
    json r = Call(method, std::move(args));
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r.value("result", json());
  }
  // Returns an empty string when the reply holds no "error".
  std::string Error(const std::string& method, json args = json::array()) {
    json r = Call(method, std::move(args));
    EXPECT_TRUE(r.contains("error")) << method << ": " << r.dump();
    return r.value("error", std::string());
  }

  fs::path Folder() const { return copy_.dir() / "roaming" / "brenvoapp"; }

  // service_ is declared before program_, so the service is built before the program starts and is
  // destroyed after it.
  Service service_;
  ProgramCopy copy_{BRENVOAPP_PATH, "brenvo-account"};
  std::unique_ptr<ChildProcess> program_;
  testing_support::Bridge bridge_;
};

TEST_F(AccountOverBridge, EmailSignInAndTheUserDataFile) {
  EXPECT_EQ(Result("LoadUserData"), json());  // nobody signed in yet
  EXPECT_EQ(Result("GetOTPCode", {"anna@example.com", "mobile_request", ""}), json({{"data", "ok"}}));
  // Service errors reach the caller as "API Error [code]: localized message".
  EXPECT_EQ(Error("CheckOTPCode", {"anna@example.com", "0000"}), "API Error [invalid_otp_code]: Неверный код");
  json reply = Result("CheckOTPCode", {"anna@example.com", "1234"});
  json request = reply["data"]["request"];
  ASSERT_EQ(request["public_request_id"], "pr-anna");
  EXPECT_EQ(request["payment_link"], "https://service/pay");  // the code check keeps the service's link
  ASSERT_TRUE(request["alias"].is_null() && request["auto_renewal"].is_null());

  // Only six fields are written, two-space indented and in this order; alias, auto_renewal, key
  // counts, price and period are dropped.
  EXPECT_EQ(Result("SaveUserData", {request}), json());
  EXPECT_EQ(ReadFile(Folder() / "userdata.json"),
            "{\n"
            "  \"email\": \"anna@example.com\",\n"
            "  \"public_request_id\": \"pr-anna\",\n"
            "  \"simplified_status\": \"trial\",\n"
            "  \"paid_until\": \"2026-06-01T00:00:00Z\",\n"
            "  \"payment_link\": \"https://service/pay\",\n"
            "  \"is_brand_new\": true\n"
            "}");
  EXPECT_EQ(Result("LoadUserData"), json({{"email", "anna@example.com"},
                                           {"public_request_id", "pr-anna"},
                                           {"simplified_status", "trial"},
                                           {"paid_until", "2026-06-01T00:00:00Z"},
                                           {"payment_link", "https://service/pay"},
                                           {"is_brand_new", true}}));
  // The look-up replaces the payment link; the support information shows the stored id.
  EXPECT_EQ(Result("GetRequest", {"pr-anna"})["data"]["request"]["payment_link"], "https://brenvo.example/pay");
  EXPECT_EQ(Result("GetSystemInfo")["public_request_id"], "pr-anna");

  // Clearing deletes the file; a second clear fails because the file is gone, so clearing is not
  // idempotent.
  EXPECT_EQ(Result("ClearUserData"), json());
  EXPECT_EQ(Error("ClearUserData"), "remove " + (Folder() / "userdata.json").string() + ": no such file or directory");
  EXPECT_EQ(Result("LoadUserData"), json());
}

TEST_F(AccountOverBridge, PreferencesAndSettings) {
  // An empty object before any save, whereas LoadUserData answers null.
  EXPECT_EQ(Result("LoadPreferences"), json::object());
  EXPECT_EQ(Result("SavePreferences", {{{"selected_key_type", "brenvoapp"}, {"setting_values", {{"vpn_type", "vless"}}}}}),
            json());
  // The setting_values passed to SavePreferences are not kept; only selected_key_type reaches the
  // file.
  EXPECT_EQ(ReadFile(Folder() / "preferences.json"), "{\n  \"selected_key_type\": \"brenvoapp\"\n}");

  // Values come from the configuration document's defaults, so vpn_type is still "awg" despite the
  // save above.
  EXPECT_EQ(Result("GetSettingValues"), json({{"notifications", "false"}, {"vpn_type", "awg"}}));
  EXPECT_EQ(Result("UpdateSetting", {"notifications", "true"}), json());
  // A toggle accepts only "true" or "false", and a select only one of its declared options.
  EXPECT_EQ(Error("UpdateSetting", {"notifications", "yes"}), R"(invalid value "yes" for setting "notifications")");
  EXPECT_EQ(Error("UpdateSetting", {"vpn_type", "wireguard"}), R"(invalid value "wireguard" for setting "vpn_type")");
  // A key the configuration document does not declare is rejected outright.
  EXPECT_EQ(Error("UpdateSetting", {"language", "ru"}), R"(setting "language" not enabled for this product)");
  EXPECT_EQ(Result("GetSettingValue", {"notifications"}), "true");
  // Only the setting that was changed is written under setting_values; defaults stay out of the
  // file.
  EXPECT_EQ(ReadFile(Folder() / "preferences.json"),
            "{\n  \"selected_key_type\": \"brenvoapp\",\n  \"setting_values\": {\n    \"notifications\": \"true\"\n  }\n}");
}

TEST_F(AccountOverBridge, NoCountriesAndNoHelpForThisProductWithoutSources) {
  // The service has no list and the build's mirrors are out of reach: this product has no
  // built-in list and an empty help content.
  EXPECT_EQ(Result("GetCountries"), json());
  // With no source, topics is null rather than an empty array.
  EXPECT_EQ(Result("GetFAQConfig"), json({{"main_description", ""}, {"topics", nullptr}}));
  // The program is stopped so the log is read after it has exited.
  Stop();
  EXPECT_THAT(copy_.LogText(),
              testing::HasSubstr("[ui] GetCountries API failed, falling back: API Error [internal]: no countries here\n"));
}

TEST_F(AccountOverBridge, DeviceIdentifierIsStableAndSentToTheService) {
  // The identifier must be a UUID version 4 string, and it must come back the same on a second
  // call.
  json id = Result("GenerateHWID");
  ASSERT_TRUE(id.is_string());
  EXPECT_TRUE(std::regex_match(id.get<std::string>(), kUUIDv4)) << id;
  EXPECT_EQ(Result("GenerateHWID"), id);
  // One service call before the restart, so the headers are checked on both runs.
  Result("GetOTPCode", {"anna@example.com", "mobile_request", ""});
  Stop();
  // The same copy restarts with the same folder, so an unchanged id shows that it is stored on
  // disk.
  Start();
  EXPECT_EQ(Result("GenerateHWID"), id);
  Result("GetRequest", {"pr-1"});
  auto seen = service_.Requests();
  int service_calls = 0;
  for (const auto& r : seen) {
    // A prefix test that keeps only service calls; configuration-document fetches, made at each
    // start, are skipped.
    if (r.path.rfind("/client-api/", 0) != 0) continue;
    ++service_calls;
    EXPECT_EQ(r.device_id, id.get<std::string>()) << r.path;
    EXPECT_EQ(r.user_agent, "brenvoapp-desktop/1.1.0.75");
  }
  // Exactly two: GetOTPCode before the restart and GetRequest after it.
  EXPECT_EQ(service_calls, 2);
  // public_request_id is empty because no user data was saved in this test.
  EXPECT_EQ(Result("GetSystemInfo"), json({{"client_ip", ""}, {"device_id", id}, {"public_request_id", ""}, {"server_ip", ""}}));
  // The four given values fill four labelled lines, and empty inputs stay empty.
  EXPECT_EQ(Result("GenerateSupportInfo", {"", "", "", ""}), "Public Request ID: \nDevice ID: \nClient IP: \nServer IP: ");
  EXPECT_EQ(Error("SetClipboardText", {"x"}), "clipboard is not available in headless mode");
}

TEST_F(AccountOverBridge, AccessKeys) {
  const std::string payload = R"({"api_key":"pr-key","description":"Laptop","protocol":"awg","config_version":1})";
  // The payload length is written as four big-endian bytes, so a 10-byte payload starts 00 00 00
  // 0A; then come the zlib data and unpadded URL-safe base64.
  std::string compressed = RawURLBase64(BigEndian32(uint32_t(payload.size())) + Zlib(payload));
  std::string wrapped;
  // Breaks the text every 16 characters with CRLF, so line breaks inside a key have to be ignored.
  for (size_t i = 0; i < compressed.size(); i += 16) wrapped += compressed.substr(i, 16) + "\r\n";
  // In order: prefixed, unprefixed with surrounding whitespace, wrapped, zero length prefix over
  // uncompressed JSON, and bare base64 of the JSON with neither prefix nor length.
  const std::string keys[] = {
      "vpn://" + compressed,
      " \n" + compressed + "\t",
      "vpn://" + wrapped,
      "vpn://" + RawURLBase64(BigEndian32(0) + payload),
      RawURLBase64(payload),
  };
  for (const auto& key : keys) {
    json reply = Result("LoginWithVPNKey", {key});
    EXPECT_EQ(reply["data"]["request"]["public_request_id"], "pr-key") << key;
    // The lookup after sign-in replaces the service's link with the one from the configuration
    // document.
    EXPECT_EQ(reply["data"]["request"]["payment_link"], "https://brenvo.example/pay") << key;
  }

  // Dropping the last six bytes cuts the zlib stream short, so decompression runs out of input.
  std::string truncated = BigEndian32(uint32_t(payload.size())) + Zlib(payload);
  truncated.resize(truncated.size() - 6);
  // Padding appended to an unpadded key is reported at offset compressed.size(), where the first
  // "=" sits; in "a+b/" the "+" at offset 1 is outside the URL-safe alphabet; the limit error
  // appends ":" and the id, while the deleted error is the bare code.
  const std::pair<std::string, std::string> failures[] = {
      {"  ", "invalid VPN key: empty key"},
      {"vpn://", "invalid VPN key: empty key"},
      {"vpn://" + compressed + "==", "invalid VPN key: base64 decode: illegal base64 data at input byte " +
                                         std::to_string(compressed.size())},
      {"vpn://a+b/", "invalid VPN key: base64 decode: illegal base64 data at input byte 1"},
      {"vpn://" + RawURLBase64(truncated), "invalid VPN key: decompress: unexpected EOF"},
      {AccessKey(R"({"api_key":"x","config_version":"1"})"),
       "invalid VPN key: json parse: json: cannot unmarshal string into Go struct field DecodedKey.config_version of type int64"},
      {AccessKey(R"({"api_key":""})"), "invalid VPN key: api_key is missing in key"},
      {AccessKey(R"({"api_key":"pr-limit"})"), "key_limit_exceeded:pr-limit"},
      {AccessKey(R"({"api_key":"pr-deleted"})"), "request_deleted"},
  };
  for (const auto& [key, want] : failures) EXPECT_EQ(Error("LoginWithVPNKey", {key}), want) << key;
  // The same limit error from GetRequest is the bare code, with no id appended.
  EXPECT_EQ(Error("GetRequest", {"pr-limit"}), "key_limit_exceeded");

  // A key naming another service moves both clients there.
  Service other;
  // api_endpoint in the key sends the sign-in to the other service.
  EXPECT_EQ(Result("LoginWithVPNKey", {AccessKey(R"({"api_endpoint":")" + other.url() + R"(/","api_key":"pr-elsewhere"})")})
                ["data"]["request"]["public_request_id"],
            "pr-elsewhere");
  EXPECT_EQ(Result("ForceBindPublicRequest", {"pr-elsewhere"})["data"]["request"]["public_request_id"], "pr-elsewhere");
  std::vector<std::string> paths;
  for (const auto& r : other.Requests()) paths.push_back(r.path);
  // The other service sees a lookup, a download and a second lookup, and no configuration-document
  // fetch.
  EXPECT_EQ(paths, (std::vector<std::string>{"/client-api/v1/get-request", "/client-api/v1/download-awg-key",
                                             "/client-api/v1/get-request"}));
  // An empty id is rejected before any request is made.
  EXPECT_EQ(Error("ForceBindPublicRequest", {""}), "public_request_id is required");

  // The key text never reaches the log; what it names does.
  Stop();
  std::string log = copy_.LogText();
  // The log names the endpoint, the key's id and the first service's base URL.
  EXPECT_THAT(log, testing::HasSubstr("[ui] LoginWithVPNKey api_endpoint=\"\" api_key=pr-key config_base_url=" + service_.url() + "/\n"));
  // Any 24-character piece of the encoded key would reveal it, so the first 24 characters must not
  // appear.
  EXPECT_THAT(log, testing::Not(testing::HasSubstr(compressed.substr(0, 24))));
}

}  // namespace

namespace {

// The local stand-in service of tools/demo-service with the real program, as its README runs them.
TEST(DemoService, SignInAndDownloadEndToEnd) {
  ProgramCopy copy(BRENVOAPP_PATH, "brenvo-demo");
  const fs::path& dir = copy.dir();
  const std::string tunnel = "[Interface]\nPrivateKey = demo\nAddress = 10.66.0.2/32\n\n[Peer]\nEndpoint = 127.0.0.1:51820\n";
  // The demo service hands out this file's text as the tunnel configuration.
  std::ofstream(dir / "tunnel.conf") << tunnel;

  // Port 0 lets the system pick a free port; the code the service accepts is set to 4321.
  ChildProcess service({DEMO_SERVICE_PATH, "--listen", "127.0.0.1:0", "--awg-config", (dir / "tunnel.conf").string(),
                        "--otp-code", "4321"});
  auto listening = service.WaitForOutput(std::regex(R"(listening on (http://127\.0\.0\.1:\d+))"), 10s);
  // Index 0 is the whole match and index 1 the captured URL, so a size of 2 means the line was
  // found.
  ASSERT_EQ(listening.size(), 2u) << service.Stdout() << service.Stderr();
  const std::string url = listening[1];

  auto program = copy.StartHeadless(copy.Env("demo", {"AWG_CONFIG_URL=" + url + "/brenvoapp/desktop/config.json"}));
  auto bridge = testing_support::WaitForBridge(*program, 20s);
  ASSERT_GT(bridge.port, 0) << program->Stdout() << program->Stderr();
  // Returns the whole envelope, unlike the fixture's Result and Error helpers.
  auto call = [&](const std::string& method, json args) { return CallJSON(bridge, method, std::move(args)); };

  EXPECT_EQ(call("GetOTPCode", {"demo@example.com", "mobile_request", ""}), json({{"result", {{"data", "ok"}}}}));
  // The demo service prints each code it issues to its standard output.
  EXPECT_TRUE(service.WaitForOutput(std::regex("one-time code for demo@example.com: 4321"), 5s).size() == 1);
  // 1234 is rejected here because this service was told to accept 4321.
  EXPECT_EQ(call("CheckOTPCode", {"demo@example.com", "1234"}), json({{"error", "API Error [invalid_otp_code]: Неверный код"}}));
  json reply = call("CheckOTPCode", {"demo@example.com", "4321"});
  json request = reply["result"]["data"]["request"];
  ASSERT_TRUE(request.is_object()) << reply;
  EXPECT_EQ(request["simplified_status"], "paid");
  EXPECT_EQ(call("SaveUserData", {request}), json({{"result", nullptr}}));
  std::string id = request["public_request_id"];
  EXPECT_EQ(call("GetRequest", {id})["result"]["data"]["request"]["public_request_id"], id);
  // The configuration comes back byte for byte as raw_config.
  EXPECT_EQ(call("DownloadAWGKey", {id, "", false}), json({{"result", {{"raw_config", tunnel}}}}));
  EXPECT_EQ(call("GetCountries", json::array())["result"].size(), 2u);  // the stand-in's two servers
  // The stand-in's connection kind offers split routing: its switch is stored with the settings.
  EXPECT_EQ(call("GetSettingValues", json::array()),
            json({{"result", {{"local_route", "false"}, {"notifications", "false"}, {"vpn_type", "awg"}}}}));
  json hwid = call("GenerateHWID", json::array())["result"];
  // The device id in the service's output shows that the program sent its id header.
  EXPECT_THAT(service.Stdout(), testing::HasSubstr("(device " + hwid.get<std::string>() + ")"));

  // The program is stopped before the service it talks to; both must exit with 0.
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(10s), 0);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10s), 0);
}

}  // namespace
