/*
 * Unit tests of core::config: the lookups on AppConfig, BuildSources' mirror addresses and
 * built-in per-product fallbacks, and LoadAppConfig and FetchFromSource against a loopback server.
 * The Mirrors fixture serves /NAME/PRODUCT/desktop/config.json from docs_ keyed by mirror name,
 * records every hit in order, answers 404 for unknown mirrors and holds a "stall" request on a
 * gate until it opens. AWG_CONFIG_URL is cleared before and after each fixture test, so an
 * override is in effect only where a test sets it.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "base/mutex.h"
#include "core/test_support.h"
#include "core/config/build_settings.h"
#include "http/client.h"
#include "http/loopback_server.h"
#include "platform/environment.h"

namespace {

using namespace core::config;
using testing_http::Gate;
using testing_http::LoopbackServer;

// Builds a Connection with just the fields these lookups read; an empty vpn_type is the default.
Connection Conn(std::string key_type, std::string path, std::string vpn_type = "") {
  Connection c;
  c.KeyType = std::move(key_type);
  c.RelativePath = std::move(path);
  c.VPNType = std::move(vpn_type);
  return c;
}

// The connection whose key type, after trimming, equals the product name supplies the path, with
// leading slashes stripped; when its path is blank another connection's non-blank path is used,
// and with none the built-in default path.
TEST(AppConfigLookups, AWGRelativePath) {
  struct Case {
    std::optional<std::vector<Connection>> conns;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "client-api/v1/download-awg-key"},
      {std::vector<Connection>{}, "client-api/v1/download-awg-key"},
      {std::vector<Connection>{Conn("other", "/a/b"), Conn("brenvoapp", "c")}, "c"},
      {std::vector<Connection>{Conn("other", "/a/b"), Conn("brenvoapp", "   ")}, "a/b"},
      {std::vector<Connection>{Conn(" brenvoapp ", "//x/y")}, "x/y"},
      {std::vector<Connection>{Conn("a", " "), Conn("b", "")}, "client-api/v1/download-awg-key"},
  };
  // Only ProductName and Connections are set, so the answer depends on the rows alone.
  for (const auto& c : cases) {
    AppConfig cfg;
    cfg.ProductName = "brenvoapp";
    cfg.Connections = c.conns;
    EXPECT_EQ(cfg.AWGRelativePath(), c.want);
  }
}

TEST(AppConfigLookups, TransportsConnectionsAndSettings) {
  AppConfig cfg;
  EXPECT_FALSE(cfg.HasVPNType("awg"));
  // The first connection has no VPN type, yet HasVPNType("AWG ") is true below: an unset type
  // counts as awg, and queries are compared trimmed and case-blind.
  cfg.Connections = std::vector<Connection>{Conn("main", "p"), Conn("fast", "q", " VLESS")};
  EXPECT_TRUE(cfg.HasVPNType("AWG "));
  EXPECT_TRUE(cfg.HasVPNType("vless"));
  EXPECT_FALSE(cfg.HasVPNType("wireguard"));
  EXPECT_FALSE((*cfg.Connections)[0].IsVLESS());
  EXPECT_TRUE((*cfg.Connections)[1].IsVLESS());
  EXPECT_EQ(NormalizedVPNType("\t Vless \n"), "vless");

  // Key types match exactly: "FAST" finds nothing where "fast" does.
  auto found = cfg.ConnectionByKeyType("fast");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->RelativePath, "q");
  EXPECT_FALSE(cfg.ConnectionByKeyType("FAST"));

  EXPECT_FALSE(cfg.HasSetting("vpn_type"));
  // Two settings share the key "vpn_type"; FindSetting must answer the first, whose title is
  // "Protocol", and keys are compared case-sensitively.
  cfg.Settings = std::vector<core::models::Setting>{{"vpn_type", "select", "Protocol", "", "awg", {}},
                                                     {"vpn_type", "toggle", "second", "", "", {}}};
  ASSERT_TRUE(cfg.FindSetting("vpn_type"));
  EXPECT_EQ(cfg.FindSetting("vpn_type")->Title, "Protocol");
  EXPECT_FALSE(cfg.HasSetting("VPN_TYPE"));

  // Zero and negative intervals fall back to 720 minutes; any positive value, even 1, is kept.
  for (auto [set, want] : {std::pair<int64_t, int64_t>{0, 720}, {-5, 720}, {1, 1}, {30, 30}}) {
    cfg.ConfigRefreshIntervalMinutes = set;
    EXPECT_EQ(cfg.RefreshIntervalMinutes(), want) << set;
  }
  cfg.ConfigRefreshIntervalMinutes = 0;
  // Zero therefore gives 720 minutes, which is 12 hours.
  EXPECT_EQ(cfg.RefreshInterval(), std::chrono::hours(12));
}

TEST(BuiltInDefaults, FallbackPerProduct) {
  auto s = BuildSources("brenvoapp", {"https://m1/", "https://m2/"});
  EXPECT_EQ(s.urls, (std::vector<std::string>{"https://m1/brenvoapp/desktop/config.json", "https://m2/brenvoapp/desktop/config.json"}));
  const AppConfig& b = s.fallback;
  EXPECT_EQ(b.ProductName, "brenvoapp");
  EXPECT_EQ(b.APIBaseURL, "");
  ASSERT_TRUE(b.Connections);
  ASSERT_EQ(b.Connections->size(), 1u);
  EXPECT_EQ(b.AWGRelativePath(), "client-api/v1/download-awg-key");
  EXPECT_EQ(b.RefreshIntervalMinutes(), 720);
  EXPECT_FALSE(b.IsChangeServerEnabled || b.IsInviteCodeOnLoginEnabled || b.IsBackgroundConfigRefreshEnabled);
  EXPECT_FALSE(b.Settings);
  // The brenvoapp fallback also carries its serialized document, which is what the bridge shows
  // the page when no source answers.
  EXPECT_EQ(b.RawJSON,
            R"({"product_name":"brenvoapp","api_base_url":"","support_link":"","is_change_server_enabled":false,)"
            R"("is_invite_code_on_login_enabled":false,"support_chat_url":"","update_info":{"available_version":"","download_url":""},)"
            R"("connections":[{"title":"","localized_title":null,"relative_path":"client-api/v1/download-awg-key","key_type":"",)"
            R"("is_local_routing_available":false,"local_routing_link":null}]})");

  // ferrow: the minimal configuration keeps the row's update offer (not shown in RawJSON) and
  // loses its support e-mail.
  AppConfig f = BuildSources("ferrow").fallback;
  EXPECT_EQ(f.UpdateInfo.AvailableVersion, "1.0.0.0");
  EXPECT_EQ(f.UpdateInfo.DownloadURL, core::config::settings::kFerrowDownloadURL);
  EXPECT_EQ(f.SupportEmail, "");
  EXPECT_EQ(f.RawJSON.find("1.0.0.0"), std::string::npos);
  EXPECT_EQ(f.ProductName, "ferrow");

  // dunmo and tarvix keep their rows.
  AppConfig d = BuildSources("dunmo").fallback;
  EXPECT_EQ(d.APIBaseURL, core::config::settings::kDunmoAPIBaseURL);
  EXPECT_EQ(d.TelegramChannelLink, core::config::settings::kDunmoTelegramChannelLink);
  ASSERT_TRUE(d.Connections);
  EXPECT_EQ((*d.Connections)[0].Title, "Dunmo");
  // A product with a built-in row keeps its own values but gets no serialized document.
  EXPECT_EQ(d.RawJSON, "");
  AppConfig t = BuildSources("tarvix").fallback;
  EXPECT_EQ(t.UpdateInfo.AvailableVersion, "1.0.0.3");
  ASSERT_TRUE(t.Connections);
  EXPECT_EQ((*t.Connections)[0].LocalizedTitle, (LocalizedText{{"en", "Tarvix"}, {"tr", "Tarvix"}}));
  // Rows match exactly: another case is a product without a row.
  EXPECT_EQ(BuildSources("Dunmo").fallback.APIBaseURL, "");
}

// Three mirrors on one loopback server, under /m1/, /m2/ and /m3/.
class Mirrors : public ::testing::Test {
 protected:
  // Clears the override so an AWG_CONFIG_URL left in the test's environment cannot reroute the
  // loads.
  void SetUp() override {
    platform::SetEnvValue("AWG_CONFIG_URL", std::nullopt);
    // The first group names the mirror and picks the document; the second, the product, is not
    // checked, so any product's address reaches the same document.
    srv_.server().Get(R"(/(\w+)/(\w+)/desktop/config.json)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string mirror = req.matches[1];
      {
        base::MutexLock lk(mu_);
        hits_.push_back(mirror);
      }
      auto it = docs_.find(mirror);
      if (it == docs_.end()) {
        res.status = 404;
        return;
      }
      // A stalled request blocks its server thread on the gate and then answers nothing, which the
      // deadline test relies on.
      if (it->second == "stall") {
        gate_.Wait();
        return;
      }
      res.set_content(it->second, "application/json");
    });
    srv_.Start();
  }
  // The gate opens first so stalled handlers return and Stop does not wait for them; the override
  // is cleared for the next test.
  void TearDown() override {
    gate_.Open();
    http::DefaultClient()->CloseIdleConnections();  // the server need not wait for them to time out
    srv_.Stop();
    platform::SetEnvValue("AWG_CONFIG_URL", std::nullopt);
  }
  // The trailing slash matters, since BuildSources appends the product path directly.
  std::vector<std::string> Bases() const { return {srv_.url() + "/m1/", srv_.url() + "/m2/", srv_.url() + "/m3/"}; }
  std::vector<std::string> Hits() {
    base::MutexLock lk(mu_);
    return hits_;
  }

  LoopbackServer srv_;
  Gate gate_;  // after the server: opens before it stops
  std::map<std::string, std::string> docs_;
  base::Mutex mu_;
  std::vector<std::string> hits_ GUARDED_BY(mu_);
  testing_support::LogCapture log_;
};

// m1 is not JSON and m2 has a string where a boolean belongs; each makes its whole document fail,
// while m3 is accepted despite its unknown key.
TEST_F(Mirrors, FailedSourcesArePassedOverInOrder) {
  docs_["m1"] = "<html>not json</html>";
  docs_["m2"] = R"({"product_name":"brenvoapp","is_change_server_enabled":"yes"})";  // wrong type
  docs_["m3"] = R"({"api_base_url":"https://svc","support_link":"https://t.me/bot","extra_key":[1,2,3],
                    "update_info":{"available_version":"1.1.0.80","download_url":"https://dl/app.zip"}})";
  AppConfig cfg = LoadAppConfig(base::Context::Background(), "brenvoapp", Bases());
  EXPECT_EQ(Hits(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(cfg.APIBaseURL, "https://svc");
  EXPECT_EQ(cfg.SupportLink, "https://t.me/bot");
  EXPECT_EQ(cfg.ProductName, "brenvoapp");  // filled from the asked product
  EXPECT_EQ(cfg.UpdateInfo.AvailableVersion, "1.1.0.80");
  // RawJSON holds the accepted document's text exactly as it was served.
  EXPECT_EQ(cfg.RawJSON, docs_["m3"]);
  EXPECT_FALSE(cfg.Connections);  // nothing else is merged
  EXPECT_NE(log_.Text().find("[config] loaded from " + Bases()[2] + "brenvoapp/desktop/config.json"), std::string::npos);
}

TEST_F(Mirrors, FirstGoodSourceWinsAndUpdateOfferMerges) {
  // The document's own product name is kept although it differs from the asked one; a missing name
  // is filled from the asked product, as in the test above.
  docs_["m1"] = R"({"product_name":"other","update_info":{"available_version":"9.9.9","download_url":""}})";
  docs_["m2"] = R"({"product_name":"never"})";
  AppConfig cfg = LoadAppConfig(base::Context::Background(), "ferrow", Bases());
  // Only m1 is asked: loading stops at the first good source.
  EXPECT_EQ(Hits(), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(cfg.ProductName, "other");
  // An empty download_url takes the fallback's offer whole, even its own version.
  EXPECT_EQ(cfg.UpdateInfo.AvailableVersion, "1.0.0.0");
  EXPECT_EQ(cfg.UpdateInfo.DownloadURL, core::config::settings::kFerrowDownloadURL);
}

TEST_F(Mirrors, NoSourceGivesTheFallback) {
  AppConfig cfg = LoadAppConfig(base::Context::Background(), "brenvoapp", Bases());
  // Every mirror answers 404, so all three are tried and the brenvoapp fallback is the result.
  EXPECT_EQ(Hits().size(), 3u);
  EXPECT_EQ(cfg.RawJSON, BuildSources("brenvoapp").fallback.RawJSON);
  EXPECT_EQ(log_.Text().find("[config] loaded from"), std::string::npos);
}

TEST_F(Mirrors, OverrideComesFirst) {
  srv_.server().Get("/override.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"support_email":"dev@local"})", "application/json");
  });
  docs_["m1"] = R"({"support_email":"mirror@x"})";

  // The blanks around the address are trimmed, as the log line below shows with the bare address.
  platform::SetEnvValue("AWG_CONFIG_URL", ("  " + srv_.url() + "/override.json\t"));
  AppConfig cfg = LoadAppConfig(base::Context::Background(), "brenvoapp", Bases());
  EXPECT_EQ(cfg.SupportEmail, "dev@local");
  // An override that loads leaves the mirrors untried.
  EXPECT_TRUE(Hits().empty());
  EXPECT_NE(log_.Text().find("[config] AWG_CONFIG_URL override active: " + srv_.url() + "/override.json\n"), std::string::npos);

  // An override that answers 404 still leaves the mirrors.
  platform::SetEnvValue("AWG_CONFIG_URL", (srv_.url() + "/missing.json"));
  EXPECT_EQ(LoadAppConfig(base::Context::Background(), "brenvoapp", Bases()).SupportEmail, "mirror@x");

  // Blanks only: ignored.
  platform::SetEnvValue("AWG_CONFIG_URL", "  \t ");
  // Cleared so the check below sees only this call's log lines.
  log_.Clear();
  EXPECT_EQ(LoadAppConfig(base::Context::Background(), "brenvoapp", Bases()).SupportEmail, "mirror@x");
  EXPECT_EQ(log_.Text().find("override active"), std::string::npos);
}

TEST_F(Mirrors, FetchErrorsAndTheFiveSecondDeadline) {
  docs_["m1"] = "stall";
  std::string base = srv_.url() + "/m2/brenvoapp/desktop/config.json";
  // A 404 gives an error naming the status rather than an empty configuration.
  auto notfound = FetchFromSource(base::Context::Background(), base);
  ASSERT_FALSE(notfound.ok());
  EXPECT_EQ(notfound.error().message(), "unexpected status code 404");

  std::string stalled = srv_.url() + "/m1/brenvoapp/desktop/config.json";
  auto start = std::chrono::steady_clock::now();
  // The stalled mirror never answers, so the fetch ends at its own 5 second deadline; 4900 ms
  // allows for timer slack.
  auto late = FetchFromSource(base::Context::Background(), stalled);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "Get \"" + stalled + "\": context deadline exceeded");
  EXPECT_GE(took, std::chrono::milliseconds(4900));  // the source's own deadline, not the caller's

  // A cancelled caller stops the fetch at once.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is cancelled before the fetch starts, so the error reports cancellation and no
  // wait takes place.
  cancel();
  auto cancelled = FetchFromSource(ctx, stalled);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "Get \"" + stalled + "\": context canceled");
  // Opened here so the two stalled handlers return before TearDown.
  gate_.Open();
}

}  // namespace
