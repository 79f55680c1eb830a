// The real program in headless mode, driven over its loopback bridge against a service on
// loopback: e-mail sign-in, the user data and preferences files, settings messages, countries and
// help content without any source, the device identifier, and access-key sign-in with every
// encoding and every failure.
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "core/child_process.h"
#include "http/loopback_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ChildProcess;

const std::regex kAddress(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9A-Za-z_-]+)#/)");
const std::regex kUUIDv4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string RawURL(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) out += kAlphabet[(acc >> (bits -= 6)) & 63];
  }
  if (bits) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string BigEndian32(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

std::string Zlib(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
  z.resize(size);
  return z;
}

// A service on loopback that also serves the configuration document naming itself.
class Service {
 public:
  Service() {
    auto& s = server_.server();
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu_);
      seen_.push_back({req.path, req.get_header_value("X-Device-Id"), req.get_header_value("User-Agent")});
      return httplib::Server::HandlerResponse::Unhandled;
    });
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
    s.Post("/client-api/v1/check-email-otp", [](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      if (body["otp_code"] != "1234") return Error(res, 400, "invalid_otp_code", "Неверный код");
      res.set_content(json{{"data", {{"request", Subscription("pr-anna", "trial", body["email"])}}}}.dump(), "application/json");
    });
    s.Get("/client-api/v1/get-request", [](const httplib::Request& req, httplib::Response& res) {
      std::string id = req.get_param_value("public_request_id");
      if (id == "pr-limit") return Error(res, 403, "key_limit_exceeded", "Слишком много устройств");
      if (id == "pr-deleted") return Error(res, 404, "request_deleted", "Удалена");
      res.set_content(json{{"data", {{"request", Subscription(id, "paid", "key@example.com")}}}}.dump(), "application/json");
    });
    s.Get("/client-api/v1/download-awg-key", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[Interface]\nAddress = 10.8.0.2/32\n", "text/plain");
    });
    // No country list from this service.
    s.Get("/client-api/v1/countries", [](const httplib::Request&, httplib::Response& res) {
      Error(res, 500, "internal", "no countries here");
    });
    server_.Start();
  }

  std::string url() const { return server_.url(); }
  struct Seen {
    std::string path, device_id, user_agent;
  };
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  static json Subscription(const std::string& id, const std::string& status, const std::string& email) {
    return {{"public_request_id", id},    {"simplified_status", status}, {"paid_until", "2026-06-01T00:00:00Z"},
            {"payment_link", "https://service/pay"}, {"alias", nullptr},  {"is_brand_new", true},
            {"number_of_available_keys", 2},          {"key_limit", 3},     {"user", {{"email", email}}},
            {"auto_renewal", nullptr},                {"price_rub", "199.5"}, {"period", 30}, {"period_name", "month"}};
  }

 private:
  static void Error(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
    res.status = status;
    res.set_content(json{{"error", {{"code", code}, {"localized_message", msg}}}}.dump(), "application/json");
  }
  testing_http::LoopbackServer server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class AccountOverBridge : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brenvo-account-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    exe_ = dir_ / "bin" / "brenvoapp";
    fs::create_directories(exe_.parent_path());
    fs::copy_file(BRENVOAPP_PATH, exe_);
    for (const char* d : {"roaming", "local", "home", "config"}) fs::create_directories(dir_ / d);
    Start();
  }
  void TearDown() override {
    Stop();
    fs::remove_all(dir_);
  }

  void Start() {
    std::vector<std::string> env = {"BRENVO_BRIDGE_TOKEN=account-token", "APPDATA=" + (dir_ / "roaming").string(),
                                    "LOCALAPPDATA=" + (dir_ / "local").string(), "USERPROFILE=" + (dir_ / "home").string(),
                                    "HOME=" + (dir_ / "home").string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                    "AWG_CONFIG_URL=" + service_.url() + "/brenvoapp/desktop/config.json"};
    program_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{exe_.string(), "--headless", "--bridge-listen", "127.0.0.1:0"}, env);
    auto m = program_->WaitForOutput(kAddress, 20s);
    ASSERT_EQ(m.size(), 3u) << program_->Stdout() << program_->Stderr();
    port_ = std::stoi(m[1]);
  }
  void Stop() {
    if (!program_) return;
    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(10s), 0);
    program_.reset();
  }

  // The bridge's answer: {"result": ...} or {"error": "..."}.
  json Call(const std::string& method, json args = json::array()) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    auto r = c.Post("/call", {{"Authorization", "Bearer account-token"}}, json{{"method", method}, {"args", args}}.dump(),
                    "application/json");
    if (!r || r->status != 200) return json{{"transport", r ? r->status : -1}};
    return json::parse(r->body);
  }
  json Result(const std::string& method, json args = json::array()) {
    json r = Call(method, std::move(args));
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r.value("result", json());
  }
  std::string Error(const std::string& method, json args = json::array()) {
    json r = Call(method, std::move(args));
    EXPECT_TRUE(r.contains("error")) << method << ": " << r.dump();
    return r.value("error", std::string());
  }

  fs::path Folder() const { return dir_ / "roaming" / "brenvoapp"; }

  Service service_;
  fs::path dir_, exe_;
  std::unique_ptr<ChildProcess> program_;
  int port_ = 0;
};

TEST_F(AccountOverBridge, EmailSignInAndTheUserDataFile) {
  EXPECT_EQ(Result("LoadUserData"), json());  // nobody signed in yet
  EXPECT_EQ(Result("GetOTPCode", {"anna@example.com", "mobile_request", ""}), json({{"data", "ok"}}));
  EXPECT_EQ(Error("CheckOTPCode", {"anna@example.com", "0000"}), "API Error [invalid_otp_code]: Неверный код");
  json reply = Result("CheckOTPCode", {"anna@example.com", "1234"});
  json request = reply["data"]["request"];
  ASSERT_EQ(request["public_request_id"], "pr-anna");
  EXPECT_EQ(request["payment_link"], "https://service/pay");  // the code check keeps the service's link
  ASSERT_TRUE(request["alias"].is_null() && request["auto_renewal"].is_null());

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

  EXPECT_EQ(Result("ClearUserData"), json());
  EXPECT_EQ(Error("ClearUserData"), "remove " + (Folder() / "userdata.json").string() + ": no such file or directory");
  EXPECT_EQ(Result("LoadUserData"), json());
}

TEST_F(AccountOverBridge, PreferencesAndSettings) {
  EXPECT_EQ(Result("LoadPreferences"), json::object());
  EXPECT_EQ(Result("SavePreferences", {{{"selected_key_type", "brenvoapp"}, {"setting_values", {{"vpn_type", "vless"}}}}}),
            json());
  EXPECT_EQ(ReadFile(Folder() / "preferences.json"), "{\n  \"selected_key_type\": \"brenvoapp\"\n}");

  EXPECT_EQ(Result("GetSettingValues"), json({{"notifications", "false"}, {"vpn_type", "awg"}}));
  EXPECT_EQ(Result("UpdateSetting", {"notifications", "true"}), json());
  EXPECT_EQ(Error("UpdateSetting", {"notifications", "yes"}), R"(invalid value "yes" for setting "notifications")");
  EXPECT_EQ(Error("UpdateSetting", {"vpn_type", "wireguard"}), R"(invalid value "wireguard" for setting "vpn_type")");
  EXPECT_EQ(Error("UpdateSetting", {"language", "ru"}), R"(setting "language" not enabled for this product)");
  EXPECT_EQ(Result("GetSettingValue", {"notifications"}), "true");
  EXPECT_EQ(ReadFile(Folder() / "preferences.json"),
            "{\n  \"selected_key_type\": \"brenvoapp\",\n  \"setting_values\": {\n    \"notifications\": \"true\"\n  }\n}");
}

TEST_F(AccountOverBridge, NoCountriesAndNoHelpForThisProductWithoutSources) {
  // The service has no list and the build's mirrors are out of reach: this product has no
  // built-in list and an empty help content.
  EXPECT_EQ(Result("GetCountries"), json());
  EXPECT_EQ(Result("GetFAQConfig"), json({{"main_description", ""}, {"topics", nullptr}}));
  Stop();
  EXPECT_THAT(ReadFile(exe_.parent_path() / "logs" / fs::directory_iterator(exe_.parent_path() / "logs")->path().filename()),
              testing::HasSubstr("[ui] GetCountries API failed, falling back: API Error [internal]: no countries here\n"));
}

TEST_F(AccountOverBridge, DeviceIdentifierIsStableAndSentToTheService) {
  json id = Result("GenerateHWID");
  ASSERT_TRUE(id.is_string());
  EXPECT_TRUE(std::regex_match(id.get<std::string>(), kUUIDv4)) << id;
  EXPECT_EQ(Result("GenerateHWID"), id);
  Result("GetOTPCode", {"anna@example.com", "mobile_request", ""});
  Stop();
  Start();
  EXPECT_EQ(Result("GenerateHWID"), id);
  Result("GetRequest", {"pr-1"});
  auto seen = service_.Requests();
  int service_calls = 0;
  for (const auto& r : seen) {
    if (r.path.rfind("/client-api/", 0) != 0) continue;
    ++service_calls;
    EXPECT_EQ(r.device_id, id.get<std::string>()) << r.path;
    EXPECT_EQ(r.user_agent, "brenvoapp-desktop/1.1.0.75");
  }
  EXPECT_EQ(service_calls, 2);
  EXPECT_EQ(Result("GetSystemInfo"), json({{"client_ip", ""}, {"device_id", id}, {"public_request_id", ""}, {"server_ip", ""}}));
  EXPECT_EQ(Result("GenerateSupportInfo", {"", "", "", ""}), "Public Request ID: \nDevice ID: \nClient IP: \nServer IP: ");
  EXPECT_EQ(Error("SetClipboardText", {"x"}), "clipboard is not available in headless mode");
}

TEST_F(AccountOverBridge, AccessKeys) {
  const std::string payload = R"({"api_key":"pr-key","description":"Laptop","protocol":"awg","config_version":1})";
  std::string compressed = RawURL(BigEndian32(uint32_t(payload.size())) + Zlib(payload));
  std::string wrapped;
  for (size_t i = 0; i < compressed.size(); i += 16) wrapped += compressed.substr(i, 16) + "\r\n";
  const std::string keys[] = {
      "vpn://" + compressed,
      " \n" + compressed + "\t",
      "vpn://" + wrapped,
      "vpn://" + RawURL(BigEndian32(0) + payload),
      RawURL(payload),
  };
  for (const auto& key : keys) {
    json reply = Result("LoginWithVPNKey", {key});
    EXPECT_EQ(reply["data"]["request"]["public_request_id"], "pr-key") << key;
    EXPECT_EQ(reply["data"]["request"]["payment_link"], "https://brenvo.example/pay") << key;
  }

  std::string truncated = BigEndian32(uint32_t(payload.size())) + Zlib(payload);
  truncated.resize(truncated.size() - 6);
  auto key_of = [](const std::string& json_text) {
    return "vpn://" + RawURL(BigEndian32(uint32_t(json_text.size())) + Zlib(json_text));
  };
  const std::pair<std::string, std::string> failures[] = {
      {"  ", "invalid VPN key: empty key"},
      {"vpn://", "invalid VPN key: empty key"},
      {"vpn://" + compressed + "==", "invalid VPN key: base64 decode: illegal base64 data at input byte " +
                                         std::to_string(compressed.size())},
      {"vpn://a+b/", "invalid VPN key: base64 decode: illegal base64 data at input byte 1"},
      {"vpn://" + RawURL(truncated), "invalid VPN key: decompress: unexpected EOF"},
      {key_of(R"({"api_key":"x","config_version":"1"})"),
       "invalid VPN key: json parse: json: cannot unmarshal string into Go struct field DecodedKey.config_version of type int64"},
      {key_of(R"({"api_key":""})"), "invalid VPN key: api_key is missing in key"},
      {key_of(R"({"api_key":"pr-limit"})"), "key_limit_exceeded:pr-limit"},
      {key_of(R"({"api_key":"pr-deleted"})"), "request_deleted"},
  };
  for (const auto& [key, want] : failures) EXPECT_EQ(Error("LoginWithVPNKey", {key}), want) << key;
  EXPECT_EQ(Error("GetRequest", {"pr-limit"}), "key_limit_exceeded");

  // A key naming another service moves both clients there.
  Service other;
  EXPECT_EQ(Result("LoginWithVPNKey", {key_of(R"({"api_endpoint":")" + other.url() + R"(/","api_key":"pr-elsewhere"})")})
                ["data"]["request"]["public_request_id"],
            "pr-elsewhere");
  EXPECT_EQ(Result("ForceBindPublicRequest", {"pr-elsewhere"})["data"]["request"]["public_request_id"], "pr-elsewhere");
  std::vector<std::string> paths;
  for (const auto& r : other.Requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/client-api/v1/get-request", "/client-api/v1/download-awg-key",
                                             "/client-api/v1/get-request"}));
  EXPECT_EQ(Error("ForceBindPublicRequest", {""}), "public_request_id is required");

  // The key text never reaches the log; what it names does.
  Stop();
  std::string log;
  for (const auto& e : fs::directory_iterator(exe_.parent_path() / "logs")) log += ReadFile(e.path());
  EXPECT_THAT(log, testing::HasSubstr("[ui] LoginWithVPNKey api_endpoint=\"\" api_key=pr-key config_base_url=" + service_.url() + "/\n"));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr(compressed.substr(0, 24))));
}

}  // namespace

namespace {

// The local stand-in service of tools/demo-service with the real program, as its README runs them.
TEST(DemoService, SignInAndDownloadEndToEnd) {
  std::string tmpl = (fs::temp_directory_path() / "brenvo-demo-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  fs::create_directories(dir / "bin");
  fs::copy_file(BRENVOAPP_PATH, dir / "bin" / "brenvoapp");
  const std::string tunnel = "[Interface]\nPrivateKey = demo\nAddress = 10.66.0.2/32\n\n[Peer]\nEndpoint = 127.0.0.1:51820\n";
  std::ofstream(dir / "tunnel.conf") << tunnel;

  ChildProcess service({DEMO_SERVICE_PATH, "--listen", "127.0.0.1:0", "--awg-config", (dir / "tunnel.conf").string(),
                        "--otp-code", "4321"});
  auto listening = service.WaitForOutput(std::regex(R"(listening on (http://127\.0\.0\.1:\d+))"), 10s);
  ASSERT_EQ(listening.size(), 2u) << service.Stdout() << service.Stderr();
  const std::string url = listening[1];

  ChildProcess program({(dir / "bin" / "brenvoapp").string(), "--headless", "--bridge-listen", "127.0.0.1:0"},
                       {"BRENVO_BRIDGE_TOKEN=demo", "APPDATA=" + (dir / "roaming").string(), "HOME=" + (dir / "home").string(),
                        "USERPROFILE=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                        "LOCALAPPDATA=" + (dir / "local").string(), "AWG_CONFIG_URL=" + url + "/brenvoapp/desktop/config.json"});
  auto address = program.WaitForOutput(kAddress, 20s);
  ASSERT_EQ(address.size(), 3u) << program.Stdout() << program.Stderr();
  httplib::Client bridge("127.0.0.1", std::stoi(address[1]));
  bridge.set_read_timeout(60, 0);
  auto call = [&](const std::string& method, json args) {
    auto r = bridge.Post("/call", {{"Authorization", "Bearer demo"}}, json{{"method", method}, {"args", args}}.dump(),
                         "application/json");
    return r && r->status == 200 ? json::parse(r->body) : json{{"transport", r ? r->status : -1}};
  };

  EXPECT_EQ(call("GetOTPCode", {"demo@example.com", "mobile_request", ""}), json({{"result", {{"data", "ok"}}}}));
  EXPECT_TRUE(service.WaitForOutput(std::regex("one-time code for demo@example.com: 4321"), 5s).size() == 1);
  EXPECT_EQ(call("CheckOTPCode", {"demo@example.com", "1234"}), json({{"error", "API Error [invalid_otp_code]: Неверный код"}}));
  json reply = call("CheckOTPCode", {"demo@example.com", "4321"});
  json request = reply["result"]["data"]["request"];
  ASSERT_TRUE(request.is_object()) << reply;
  EXPECT_EQ(request["simplified_status"], "paid");
  EXPECT_EQ(call("SaveUserData", {request}), json({{"result", nullptr}}));
  std::string id = request["public_request_id"];
  EXPECT_EQ(call("GetRequest", {id})["result"]["data"]["request"]["public_request_id"], id);
  EXPECT_EQ(call("DownloadAWGKey", {id, "", false}), json({{"result", {{"raw_config", tunnel}}}}));
  EXPECT_EQ(call("GetCountries", json::array())["result"].size(), 3u);
  EXPECT_EQ(call("GetSettingValues", json::array()), json({{"result", {{"notifications", "false"}, {"vpn_type", "awg"}}}}));
  json hwid = call("GenerateHWID", json::array())["result"];
  EXPECT_THAT(service.Stdout(), testing::HasSubstr("(device " + hwid.get<std::string>() + ")"));

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(10s), 0);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10s), 0);
}

}  // namespace
