// The real program over the loopback bridge: what the page reads of the remote configuration and
// the update offer, with no source reachable and with a document served on loopback.
#include <gtest/gtest.h>

#include <regex>

#include "base/mutex.h"
#include "core/child_process.h"
#include "http/loopback_server.h"

namespace {

using namespace std::chrono_literals;
using testing_http::LoopbackServer;
using testing_support::ChildProcess;
using testing_support::ProgramCopy;

// Runs a private copy of the real program headless, with AWG_CONFIG_URL pointing at the source a
// test chooses, and answers its bridge calls as raw JSON text.
class Bridge : public testing::Test {
 protected:
  // Asks the program to end and waits up to 10 s; a program still running afterwards is killed by
  // the ChildProcess destructor.
  void TearDown() override {
    if (program_) {
      program_->Signal(SIGTERM);
      program_->Wait(10s);
    }
  }

  // The token given through Env is the one WaitForBridge reads back from the page address, so Call
  // can add it to each request.
  void Start(const std::string& config_url) {
    program_ = copy_.StartHeadless(copy_.Env("bridge-token", {"AWG_CONFIG_URL=" + config_url}));
    // The mirrors behind the override are tried too: give them their 5 seconds each.
    bridge_ = testing_support::WaitForBridge(*program_, 40s);
    // On failure both outputs are printed, since without a bridge the log text is the only clue.
    ASSERT_GT(bridge_.port, 0) << program_->Stdout() << program_->Stderr();
  }

  // The bridge's answer to one call: {"result": ...} or {"error": ...}.
  std::string Call(const std::string& method, const std::string& args = "[]") {
    // The body is returned as it came, so tests compare exact JSON text, key order included; a
    // missing reply turns into "<no answer>", which fails the comparison readably.
    auto r = bridge_.Call(method, args);
    if (!r.answered()) return "<no answer>";
    return r.body;
  }
  // Wraps a JSON value the way the bridge answers a successful call: Result("720") gives
  // {"result":720}.
  static std::string Result(const std::string& json) { return R"({"result":)" + json + "}"; }

  // The log folder sits beside the executable, so a copy of its own keeps this test's logs apart
  // from other runs.
  ProgramCopy copy_{BRENVOAPP_PATH, "brenvo-config-bridge"};  // logs go beside the executable: a copy of its own
  LoopbackServer mirror_;  // stops after the program has ended (TearDown)
  std::unique_ptr<ChildProcess> program_;
  testing_support::Bridge bridge_;
};

// A closed loopback port makes the override fail, and the mirrors behind it are tried too, so the
// program settles on its built-in minimal configuration.
TEST_F(Bridge, NoSourceReachableGivesTheMinimalFallback) {
  Start("http://127.0.0.1:" + std::to_string(testing_http::ClosedPort()) + "/desktop/config.json");
  EXPECT_EQ(Call("GetConnections"),
            Result(R"([{"title":"","localized_title":null,"relative_path":"client-api/v1/download-awg-key","key_type":"",)"
                   R"("is_local_routing_available":false,"local_routing_link":null}])"));
  // The fallback has no settings, so the getter answers JSON null rather than an empty list.
  EXPECT_EQ(Call("GetSettings"), Result("null"));
  // 720 is the interval used when the configuration sets none, as the unit tests show for zero and
  // negative values.
  EXPECT_EQ(Call("GetConfigRefreshIntervalMinutes"), Result("720"));
  for (const char* flag : {"IsChangeServerEnabled", "IsInviteCodeOnLoginEnabled", "IsBackgroundConfigRefreshEnabled", "IsRequiredUpdate"})
    EXPECT_EQ(Call(flag), Result("false")) << flag;
  for (const char* text : {"GetSupportLink", "GetSupportEmail", "GetSupportChatURL", "GetTelegramChannelLink", "GetProfileBotLink",
                           "CheckForUpdate"})
    EXPECT_EQ(Call(text), Result(R"("")")) << text;
  EXPECT_EQ(Call("GetUpdateInfo"), Result(R"({"available_version":"","download_url":""})"));
  EXPECT_EQ(Call("GetAvailableUpdateText", R"(["ru"])"), Result(R"("")"));
  // Together these show that the override was in effect yet no source was loaded.
  EXPECT_EQ(program_->Stderr().find("[config] loaded from"), std::string::npos);
  EXPECT_NE(program_->Stderr().find("[config] AWG_CONFIG_URL override active: "), std::string::npos);
}

// The document carries unknown keys at the top level, inside update_info and inside the
// connection; every getter below must drop them and keep only the known fields in their fixed
// order.
TEST_F(Bridge, ServedDocumentAnswersEveryGetter) {
  LoopbackServer& mirror = mirror_;
  mirror.server().Get("/brenvoapp/desktop/config.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({
      "product_name": "brenvoapp", "api_base_url": "http://127.0.0.1:9/", "support_link": "https://t.me/brenvo_bot",
      "support_email": "help@brenvo.example", "is_change_server_enabled": true, "is_invite_code_on_login_enabled": true,
      "support_chat_url": "https://brenvo.example/chat", "telegram_channel_link": "https://t.me/brenvo",
      "profile_bot_link": "https://t.me/brenvo_profile_bot", "is_background_config_refresh_enabled": true,
      "config_refresh_interval_minutes": 15, "not_a_known_key": {"nested": [1, 2, 3]},
      "update_info": {"available_version": " 1.1.0.80 ", "required_version": "1.1.0.76",
        "available_update_localized_text": {"en": "A new version", "ru": "Новая версия", "tr": ""},
        "required_update_localized_text": {"ru": "Обязательное обновление"},
        "download_url": "https://dl.brenvo.example/brenvo.zip", "mystery": true},
      "connections": [{"title": "Brenvo", "localized_title": {"ru": "Бренво"}, "relative_path": "client-api/v1/download-awg-key",
                       "key_type": "brenvoapp", "vpn_type": "awg", "is_local_routing_available": true,
                       "local_routing_link": "https://lists.example/ru.json", "color": "blue"}],
      "settings": [{"key": "vpn_type", "type": "select", "title": "Protocol", "default_value": "awg",
                    "select_options": [{"label": "AmneziaWG", "value": "awg"}, {"label": "VLESS", "value": "vless"}]}]})",
                    "application/json");
  });
  // The mirror must be serving before the program starts, since the program loads its
  // configuration while starting up.
  mirror.Start();
  Start(mirror.url() + "/brenvoapp/desktop/config.json");

  EXPECT_EQ(Call("GetSupportLink"), Result(R"("https://t.me/brenvo_bot")"));
  EXPECT_EQ(Call("GetSupportEmail"), Result(R"("help@brenvo.example")"));
  EXPECT_EQ(Call("GetSupportChatURL"), Result(R"("https://brenvo.example/chat")"));
  EXPECT_EQ(Call("GetTelegramChannelLink"), Result(R"("https://t.me/brenvo")"));
  EXPECT_EQ(Call("GetProfileBotLink"), Result(R"("https://t.me/brenvo_profile_bot")"));
  for (const char* flag : {"IsChangeServerEnabled", "IsInviteCodeOnLoginEnabled", "IsBackgroundConfigRefreshEnabled", "IsRequiredUpdate"})
    EXPECT_EQ(Call(flag), Result("true")) << flag;
  EXPECT_EQ(Call("GetConfigRefreshIntervalMinutes"), Result("15"));
  EXPECT_EQ(Call("GetConnections"),
            Result(R"([{"title":"Brenvo","localized_title":{"ru":"Бренво"},"relative_path":"client-api/v1/download-awg-key",)"
                   R"("key_type":"brenvoapp","vpn_type":"awg","is_local_routing_available":true,)"
                   R"("local_routing_link":"https://lists.example/ru.json"}])"));
  EXPECT_EQ(Call("GetSettings"),
            Result(R"([{"key":"vpn_type","type":"select","title":"Protocol","default_value":"awg",)"
                   R"("select_options":[{"label":"AmneziaWG","value":"awg"},{"label":"VLESS","value":"vless"}]}])"));
  EXPECT_EQ(Call("CheckForUpdate"), Result(R"("1.1.0.80")"));
  EXPECT_EQ(Call("GetUpdateInfo"),
            Result(R"({"available_version":" 1.1.0.80 ","available_update_localized_text":{"en":"A new version","ru":"Новая версия","tr":""},)"
                   R"("required_version":"1.1.0.76","required_update_localized_text":{"ru":"Обязательное обновление"},)"
                   R"("download_url":"https://dl.brenvo.example/brenvo.zip"})"));
  // Language lookup: the asked language when its text is non-empty, otherwise the "en" text,
  // otherwise an empty string.
  EXPECT_EQ(Call("GetAvailableUpdateText", R"(["ru"])"), Result(R"("Новая версия")"));
  EXPECT_EQ(Call("GetAvailableUpdateText", R"(["tr"])"), Result(R"("A new version")"));  // empty text: "en"
  EXPECT_EQ(Call("GetAvailableUpdateText", R"(["de"])"), Result(R"("A new version")"));
  EXPECT_EQ(Call("GetRequiredUpdateText", R"(["ru"])"), Result(R"("Обязательное обновление")"));
  EXPECT_EQ(Call("GetRequiredUpdateText", R"(["de"])"), Result(R"("")"));  // no "en" either
  // Calling without the language argument gives the bridge's own argument-count error instead of a
  // result.
  EXPECT_EQ(Call("GetAvailableUpdateText"), R"({"error":"received 0 arguments to method 'GetAvailableUpdateText', expected 1"})");
  // Loading precedes the log set-up, so its lines go to standard error.
  EXPECT_NE(program_->Stderr().find("[config] loaded from " + mirror.url() + "/brenvoapp/desktop/config.json"), std::string::npos)
      << program_->Stderr();
}

// Checks the headers that service calls carry: a fixed User-Agent, the supported AmneziaWG
// version, and a device id equal to what GenerateHWID answers.
TEST_F(Bridge, ServiceRequestsCarryTheIdentifyingHeaders) {
  base::Mutex mu;
  std::vector<httplib::Headers> seen;
  // The configuration points api_base_url back at this same mirror, so the program's service calls
  // arrive at the handlers below.
  mirror_.server().Get("/config.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"api_base_url":")" + mirror_.url() + R"(/"})", "application/json");
  });
  // One handler serves both routes; it runs on the server's threads, so each request's headers are
  // recorded under the mutex.
  auto service = [&](const httplib::Request& req, httplib::Response& res) {
    {
      base::MutexLock lk(mu);
      seen.push_back(req.headers);
    }
    res.set_content(R"({"data":{"request":{"public_request_id":"pr1","simplified_status":"paid"}}})", "application/json");
  };
  mirror_.server().Get("/client-api/v1/get-request", service);
  mirror_.server().Post("/client-api/v1/check-email-otp", service);
  mirror_.Start();
  Start(mirror_.url() + "/config.json");

  // GetRequest reaches the service over GET, while CheckOTPCode below goes over POST.
  EXPECT_NE(Call("GetRequest", R"(["pr1"])").find(R"("public_request_id":"pr1")"), std::string::npos);
  EXPECT_NE(Call("CheckOTPCode", R"(["a@b.c","1234"])").find(R"("simplified_status":"paid")"), std::string::npos);
  std::string hwid = Call("GenerateHWID");
  std::smatch m;
  // The HWID must have the layout of a version 4 UUID; group 1 keeps the bare id for the header
  // comparison.
  ASSERT_TRUE(std::regex_match(hwid, m, std::regex(R"re(\{"result":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\})re")))
      << hwid;
  base::MutexLock lk(mu);
  // Exactly the two service calls reached the mirror, so GenerateHWID itself sent no request.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& h : seen) {
    auto value = [&](const char* name) { return h.count(name) ? h.find(name)->second : std::string("<none>"); };
    EXPECT_EQ(value("User-Agent"), "brenvoapp-desktop/1.1.0.75");
    EXPECT_EQ(value("X-Supported-Awg-Version"), "2.1");
    EXPECT_EQ(value("X-Device-Id"), m[1].str());
  }
}

}  // namespace
