// The operations of the application object that speak to the service: account look-up and
// download, e-mail sign-in, access-key sign-in, binding, countries and the support addresses;
// against a real HTTP server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/child_process.h"
#include "core/operations.h"
#include "core/runtime_test_double.h"
#include "core/service_stand_in.h"
#include "core/shared_app_test_peer.h"

namespace {

using core::SharedApp;
using testing_support::AccessKey;
using core::testing_support::ServiceStandIn;

class ServiceOperations : public testing::Test {
 protected:
  void SetUp() override {
    service_.SetConfig("[Interface]\nAddress = 10.8.0.2/32\n\n[Peer]\nEndpoint = 203.0.113.9:51820\n");
    // The client is set only here, through the test peer; without it every service operation
    // fails, as the next test shows.
    core::SharedAppTestPeer::api_client(app_) = core::api::Client::NewClient(service_.url(), "brenvoapp-desktop/1.1.0.75", "device-1", "2.1",
                                                  std::chrono::seconds(10), "");
  }

  std::string Call(std::string_view name, const std::string& args) {
    auto r = core::CallOperation(app_, name, base::json::Dom::parse(args));
    // Folds success and failure into one string, the reply or "error: " plus the message, so both
    // compare with EXPECT_EQ.
    return r ? *r : "error: " + r.error().message();
  }

  testing_support::TempHome home_;
  ServiceStandIn service_;
  ServiceStandIn other_;  // a second service that access keys may point at
  // Members are built in declaration order, so home_ and both services exist before app_, and log_
  // starts capturing only after app_ is built.
  SharedApp app_{"brenvoapp"};
  testing_support::LogCapture log_;
};

// An application with no API client must refuse each service operation with the same message.
TEST(ServiceOperationsWithoutClient, RefuseToRun) {
  SharedApp app("brenvoapp");
  for (auto [name, args] : std::initializer_list<std::pair<const char*, const char*>>{
           {"GetRequest", R"(["pr"])"},
           {"DownloadAWGKey", R"(["pr","",false])"},
           {"GetOTPCode", R"(["a@b.cd","mobile_request",""])"},
           {"CheckOTPCode", R"(["a@b.cd","1234"])"},
           {"LoginWithVPNKey", R"(["vpn://x"])"},
           {"ForceBindPublicRequest", R"([""])"},
       }) {
    auto r = core::CallOperation(app, name, base::json::Dom::parse(args));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "API client is not initialized") << name;
  }
}

TEST_F(ServiceOperations, GetRequestMapsServiceCodesAndReplacesThePaymentLink) {
  // A service error code comes back as the bare code, while a 500 keeps its status and body in the
  // message.
  EXPECT_EQ(Call("GetRequest", R"(["pr-deleted"])"), "error: request_deleted");
  EXPECT_EQ(Call("GetRequest", R"(["pr-limit"])"), "error: key_limit_exceeded");
  EXPECT_EQ(Call("GetRequest", R"(["pr-broken"])"), "error: API error (status 500): boom");
  // An error record inside a 200 reply stays in the reply.
  EXPECT_EQ(Call("GetRequest", R"(["pr-envelope"])"),
            R"({"data":null,"error":{"code":"not_found","localized_message":"Нет такой подписки"}})");

  // Without ReplacedPaymentLink the service's own link passes through; once it is set, the reply
  // carries the replacement.
  EXPECT_THAT(Call("GetRequest", R"(["pr-1"])"), testing::HasSubstr(R"("payment_link":"https://service/pay")"));
  core::SharedAppTestPeer::app_config(app_).ReplacedPaymentLink = "https://brenvo.example/pay";
  std::string reply = Call("GetRequest", R"(["pr-1"])");
  EXPECT_THAT(reply, testing::HasSubstr(R"("payment_link":"https://brenvo.example/pay")"));
  // A null request has no link to replace and passes through unchanged.
  EXPECT_EQ(Call("GetRequest", R"(["pr-empty"])"), R"({"data":{"request":null},"error":null})");
  // The id is logged even for a call that fails.
  EXPECT_THAT(log_.Text(), testing::HasSubstr("[ui] GetRequest publicRequestID=pr-deleted\n"));

  // Saving the replied subscription stores the replaced link.
  ASSERT_TRUE(core::SharedAppTestPeer::storage(app_) = *core::storage::NewFileStorage("brenvoapp"));
  // The saved object is the request taken from the already rewritten reply, so storage keeps the
  // replaced link.
  auto doc = base::json::Dom::parse(reply);
  EXPECT_EQ(Call("SaveUserData", "[" + doc["data"]["request"].dump() + "]"), "null");
  EXPECT_THAT(Call("LoadUserData", "[]"), testing::HasSubstr(R"("payment_link":"https://brenvo.example/pay")"));
}

TEST_F(ServiceOperations, DownloadAWGKey) {
  // The connection names /custom/awg as its download path, and the recorded request below shows
  // that the download uses it.
  core::SharedAppTestPeer::app_config(app_).Connections = std::vector<core::config::Connection>{{"Main", std::nullopt, "/custom/awg", "", "brenvoapp", "", false, std::nullopt}};
  core::SharedAppTestPeer::app_config(app_).ProductName = "brenvoapp";
  // Without the force flag, an expired subscription is refused with this message.
  EXPECT_EQ(Call("DownloadAWGKey", R"(["pr-expired","",false])"), "error: request is not a trial or paid");
  EXPECT_EQ(Call("DownloadAWGKey", R"(["pr-deleted","",false])"), "error: request_deleted");
  service_.ClearRequests();
  // With force set, the expired subscription's key is downloaded and the reply holds the served
  // config.
  EXPECT_EQ(Call("DownloadAWGKey", R"(["pr-expired","NL",true])"),
            R"({"raw_config":"[Interface]\nAddress = 10.8.0.2/32\n\n[Peer]\nEndpoint = 203.0.113.9:51820\n"})");
  // The country code, the force flag and the id all travel as query parameters.
  EXPECT_EQ(service_.Requests(), std::vector<std::string>{"GET /custom/awg?force_update_device=true&iso_country_code=NL&public_request_id=pr-expired"});
  EXPECT_THAT(log_.Text(),
              testing::HasSubstr("[ui] DownloadAWGKey publicRequestID=pr-expired isoCountryCode=NL forceUpdateDevice=true\n"));
}

TEST_F(ServiceOperations, EmailSignIn) {
  // The service's reply to the code request is answered as it stands.
  EXPECT_EQ(Call("GetOTPCode", R"(["anna@example.com","mobile_request",""])"), R"({"data":"sent"})");
  // A wrong code surfaces as the service's error code and message.
  EXPECT_EQ(Call("CheckOTPCode", R"(["anna@example.com","0000"])"), "error: API Error [invalid_otp_code]: m");
  // The reply of the code check keeps the service's own payment link.
  core::SharedAppTestPeer::app_config(app_).ReplacedPaymentLink = "https://brenvo.example/pay";
  std::string reply = Call("CheckOTPCode", R"(["anna@example.com","1234"])");
  EXPECT_THAT(reply, testing::HasSubstr(R"("public_request_id":"pr-mail")"));
  // Unlike GetRequest, the code check does not apply ReplacedPaymentLink.
  EXPECT_THAT(reply, testing::HasSubstr(R"("payment_link":"https://service/pay")"));
  // Each of the three calls made one POST, and the failed check counts too.
  EXPECT_EQ(service_.Requests(), (std::vector<std::string>{"POST /client-api/v1/request-email-verification",
                                                          "POST /client-api/v1/check-email-otp",
                                                          "POST /client-api/v1/check-email-otp"}));
}

TEST_F(ServiceOperations, KeyLoginPointsBothClientsAtTheKeysService) {
  core::SharedAppTestPeer::app_config(app_).APIBaseURL = service_.url();
  core::SharedAppTestPeer::bypass_api_client(app_) = core::api::Client::NewClient(service_.url(), "ua", "device-1", "2.1", std::chrono::seconds(10), "");
  // The endpoint carries trailing slashes, and the clients' base URLs are expected without them.
  const std::string key = AccessKey(R"({"api_endpoint":")" + other_.url() + R"(//","api_key":"pr-7","protocol":"awg"})");
  std::string reply = Call("LoginWithVPNKey", base::json::Dom::array({key}).dump());
  EXPECT_THAT(reply, testing::HasSubstr(R"("public_request_id":"pr-7")"));
  // Both the main and the bypass client are pointed at the key's endpoint.
  EXPECT_EQ(app_.api_client()->BaseURL(), other_.url());
  EXPECT_EQ(app_.bypass_api_client()->BaseURL(), other_.url());
  // No request reaches the configured service.
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_EQ(other_.Requests(), std::vector<std::string>{"GET /client-api/v1/get-request?public_request_id=pr-7"});

  // A key without an endpoint keeps the address in force.
  EXPECT_THAT(Call("LoginWithVPNKey", base::json::Dom::array({AccessKey(R"({"api_key":"pr-8"})")}).dump()),
              testing::HasSubstr(R"("public_request_id":"pr-8")"));
  // other_ stays in force because the second key has no api_endpoint.
  EXPECT_EQ(app_.api_client()->BaseURL(), other_.url());

  std::string text = log_.Text();
  // The log records the endpoint quoted and as written, with the key's id and the configured base
  // URL.
  EXPECT_THAT(text, testing::HasSubstr("[ui] LoginWithVPNKey api_endpoint=\"" + other_.url() +
                                       "//\" api_key=pr-7 config_base_url=" + service_.url() + "\n"));
  EXPECT_THAT(text, testing::HasSubstr("[ui] LoginWithVPNKey success: status=paid\n"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr(key.substr(6, 20))));  // the key itself never
}

TEST_F(ServiceOperations, KeyLoginFailures) {
  // Replacement is on, yet the pr-envelope and pr-empty replies must come back untouched.
  core::SharedAppTestPeer::app_config(app_).ReplacedPaymentLink = "https://brenvo.example/pay";
  struct Case {
    std::string key;
    std::string want;
  };
  // Decoding failures get the "invalid VPN key: " prefix and service errors do not. A key limit
  // error here carries the id after a colon, unlike GetRequest's bare code further down.
  const Case cases[] = {
      {"   ", "error: invalid VPN key: empty key"},
      {"vpn://abc=", "error: invalid VPN key: base64 decode: illegal base64 data at input byte 3"},
      {AccessKey(R"({"api_key":""})"), "error: invalid VPN key: api_key is missing in key"},
      {AccessKey(R"({"api_key":"pr-limit"})"), "error: key_limit_exceeded:pr-limit"},
      {AccessKey(R"({"api_key":"pr-deleted"})"), "error: request_deleted"},
      {AccessKey(R"({"api_key":"pr-broken"})"), "error: API error (status 500): boom"},
      // An error record in a 200 reply is handed to the page, unchanged.
      {AccessKey(R"({"api_key":"pr-envelope"})"),
       R"({"data":null,"error":{"code":"not_found","localized_message":"Нет такой подписки"}})"},
      {AccessKey(R"({"api_key":"pr-empty"})"), R"({"data":{"request":null},"error":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("LoginWithVPNKey", base::json::Dom::array({c.key}).dump()), c.want) << c.key;
  std::string text = log_.Text();
  // The log keeps the full API error text, though the reply shortens it to the code and id.
  EXPECT_THAT(text, testing::HasSubstr("[ui] LoginWithVPNKey error: API Error [key_limit_exceeded]: m\n"));
  EXPECT_THAT(text, testing::HasSubstr("[ui] LoginWithVPNKey API error: code=not_found msg=Нет такой подписки\n"));
  // A reply with no request still logs as success, with an empty status.
  EXPECT_THAT(text, testing::HasSubstr("[ui] LoginWithVPNKey success: status=\n"));
  // GetRequest of the same subscription answers the code alone.
  EXPECT_EQ(Call("GetRequest", R"(["pr-limit"])"), "error: key_limit_exceeded");
  // A failed look-up leaves the key's address in place.
  EXPECT_EQ(Call("LoginWithVPNKey", base::json::Dom::array({AccessKey(R"({"api_endpoint":"http://127.0.0.1:1/","api_key":"x"})")}).dump())
                .rfind("error: failed to execute request: ", 0),
            0u);
  // The look-up at port 1 failed, yet the client keeps the key's address with the trailing slash
  // removed.
  EXPECT_EQ(app_.api_client()->BaseURL(), "http://127.0.0.1:1");
}

TEST_F(ServiceOperations, ForceBindDownloadsWithTheForceFlagFirst) {
  // Replacement is on to show that the final look-up's reply is rewritten.
  core::SharedAppTestPeer::app_config(app_).ReplacedPaymentLink = "https://brenvo.example/pay";
  // An empty id is refused with its own message.
  EXPECT_EQ(Call("ForceBindPublicRequest", R"([""])"), "error: public_request_id is required");
  service_.ClearRequests();
  // An expired subscription is bound by a forced download first, then a look-up whose reply is
  // returned.
  std::string reply = Call("ForceBindPublicRequest", R"(["pr-expired"])");
  EXPECT_THAT(reply, testing::HasSubstr(R"("simplified_status":"trial_expired")"));
  EXPECT_THAT(reply, testing::HasSubstr(R"("payment_link":"https://brenvo.example/pay")"));
  EXPECT_EQ(service_.Requests(),
            (std::vector<std::string>{"GET /client-api/v1/download-awg-key?force_update_device=true&public_request_id=pr-expired",
                                      "GET /client-api/v1/get-request?public_request_id=pr-expired"}));
  // pr-gone fails at the download step and pr-broken at the look-up, which the log lines below
  // tell apart.
  EXPECT_EQ(Call("ForceBindPublicRequest", R"(["pr-gone"])"), "error: request_deleted");
  EXPECT_EQ(Call("ForceBindPublicRequest", R"(["pr-broken"])"), "error: API error (status 500): boom");
  std::string text = log_.Text();
  EXPECT_THAT(text, testing::HasSubstr("[ui] ForceBindPublicRequest publicRequestID=pr-expired\n"));
  EXPECT_THAT(text, testing::HasSubstr("[ui] ForceBindPublicRequest DownloadAWGKey error: API Error [request_deleted]: m\n"));
  EXPECT_THAT(text, testing::HasSubstr("[ui] ForceBindPublicRequest GetRequest error: API error (status 500): boom\n"));
}

TEST_F(ServiceOperations, CountriesFromTheServiceEvenWhenEmpty) {
  // Before any countries are set, the answer is an empty JSON array.
  EXPECT_EQ(Call("GetCountries", "[]"), "[]");
  service_.SetCountries(R"({"data":{"countries":[{"country_label":"🇳🇱 Нидерланды","iso_country_code":"NL"}]}})");
  EXPECT_EQ(Call("GetCountries", "[]"), R"([{"country_label":"🇳🇱 Нидерланды","iso_country_code":"NL"}])");
  // A null list is passed on as null, not as an empty array, and none of these replies is logged
  // as a failure.
  service_.SetCountries(R"({"data":{"countries":null}})");
  EXPECT_EQ(Call("GetCountries", "[]"), "null");
  EXPECT_THAT(log_.Text(), testing::Not(testing::HasSubstr("GetCountries API failed")));
}

TEST_F(ServiceOperations, SupportInfoAndClipboard) {
  // The device id comes back quoted, as a JSON string, and is reused as it stands in the system
  // info.
  std::string id = Call("GenerateHWID", "[]");
  EXPECT_EQ(id.size(), 38u);  // a quoted 36-character identifier
  // Before any config is known, both addresses are empty.
  EXPECT_EQ(Call("GetSystemInfo", "[]"), R"({"client_ip":"","device_id":)" + id + R"(,"public_request_id":"","server_ip":""})");
  // The client address is the Interface Address without its /32, and the server address is the
  // Peer Endpoint host without its port.
  app_.api_client()->UpdateDisplayIPs("[Interface]\nAddress = 10.8.0.2/32\n[Peer]\nEndpoint = 203.0.113.9:51820\n");
  EXPECT_EQ(Call("GetSystemInfo", "[]"),
            R"({"client_ip":"10.8.0.2","device_id":)" + id + R"(,"public_request_id":"","server_ip":"203.0.113.9"})");
  // The support text is built from the arguments alone, so the IPs stay empty even though the
  // client now knows them.
  EXPECT_EQ(Call("GenerateSupportInfo", R"(["pr-1","dev","",""])"), R"("Public Request ID: pr-1\nDevice ID: dev\nClient IP: \nServer IP: ")");

  // Without a runtime the clipboard operation fails.
  EXPECT_EQ(Call("SetClipboardText", R"(["copied"])"), "error: context is nil");
  auto runtime = std::make_shared<core::testing_support::RuntimeTestDouble>();
  // Once the test double is installed, the text reaches the runtime as one recorded call.
  core::SharedAppTestPeer::SetRuntime(app_, runtime);
  EXPECT_EQ(Call("SetClipboardText", R"(["copied"])"), "null");
  EXPECT_EQ(runtime->calls(), std::vector<std::string>{"clipboard copied"});
}

}  // namespace
