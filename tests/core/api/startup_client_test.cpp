// The service clients that start-up makes: every request of the ordinary one carries the
// product's identifying headers and goes to the configuration's base address and download path;
// the bypass one has the same settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/mutex.h"
#include "core/app.h"
#include "core/child_process.h"
#include "core/runtime_test_double.h"
#include "core/shared_app_test_peer.h"
#include "http/loopback_server.h"

namespace {

using testing_http::LoopbackServer;

TEST(StartupClient, CarriesTheProductsHeaders) {
  // The device identity lives in the per-user configuration folder: a fresh one for this test.
  testing_support::TempHome home;
  home.Set("BRENVO_TUNNEL_JOURNAL", home.dir() + "/journal");  // start-up replays a leftover one

  LoopbackServer service;
  base::Mutex mu;
  std::vector<httplib::Request> seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    {
      base::MutexLock lk(mu);
      seen.push_back(req);
    }
    if (req.path == "/client-api/v1/countries") res.set_content(R"({"data":{"countries":[]}})", "application/json");
    else if (req.path == "/client-api/v1/check-email-otp") res.set_content(R"({"data":null})", "application/json");
    else res.set_content("[Interface]\n", "text/plain");
  };
  service.server().Get(".*", record);
  service.server().Post(".*", record);
  service.Start();

  core::SharedApp app("brenvoapp");
  core::SharedAppTestPeer::app_config(app).ProductName = "brenvoapp";
  core::SharedAppTestPeer::app_config(app).APIBaseURL = service.url() + "/";
  core::SharedAppTestPeer::app_config(app).Connections = std::vector<core::config::Connection>{{"Brenvo", std::nullopt, "/custom/awg", "", "brenvoapp", "", false, std::nullopt}};
  EXPECT_EQ(app.api_client(), nullptr);
  app.Startup(std::make_shared<core::testing_support::RuntimeTestDouble>());
  ASSERT_NE(app.api_client(), nullptr);
  EXPECT_EQ(app.api_client()->BaseURL(), service.url());
  EXPECT_EQ(app.api_client()->awg_download_path(), "custom/awg");

  auto ctx = base::Context::Background();
  ASSERT_TRUE(app.api_client()->GetCountries(ctx).ok());
  ASSERT_TRUE(app.api_client()->CheckOTPCode(ctx, "a@b.c", "1234").ok());
  ASSERT_TRUE(app.api_client()->DownloadAWGKey(ctx, "pr1", "", "", true).ok());
  ASSERT_NE(app.bypass_api_client(), nullptr);
  EXPECT_EQ(app.bypass_api_client()->awg_download_path(), "custom/awg");
  // (Its requests leave over the physical interface, so they are checked in the namespace bed.)
  EXPECT_NE(app.orchestrator().GetActiveMgr(), nullptr);  // the AmneziaWG manager

  std::string device_id = app.GenerateHWID();
  EXPECT_TRUE(std::regex_match(device_id, testing_support::kUUIDv4)) << device_id;
  base::MutexLock lk(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].path, "/custom/awg");
  for (const auto& req : seen) {
    SCOPED_TRACE(req.path);
    EXPECT_EQ(req.get_header_value("User-Agent"), "brenvoapp-desktop/1.1.0.75");
    EXPECT_EQ(req.get_header_value("X-Supported-Awg-Version"), "2.1");
    EXPECT_EQ(req.get_header_value("X-Device-Id"), device_id);
  }
}

}  // namespace
