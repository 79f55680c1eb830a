// The preferences, settings and user data operations of the application object over real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/app.h"
#include "core/child_process.h"
#include "core/operations.h"
#include "core/shared_app_test_peer.h"

namespace {

using core::SharedApp;
using core::models::Preferences;
using core::models::Setting;
using testing_support::ReadFile;

// Only the key and the default differ between toggles built here; the other members are the same
// literals each time and the trailing braces leave the last member empty.
Setting Toggle(std::string key, std::string def) { return Setting{std::move(key), "toggle", "T", "", std::move(def), {}}; }
// Each option pairs a label with a value; the tests below accept only the values "awg" and
// "vless", and reject the label "VLESS".
Setting VPNType() { return Setting{"vpn_type", "select", "Protocol", "", "awg", {{"AmneziaWG", "awg"}, {"VLESS", "vless"}}}; }

class SharedAppStorage : public testing::Test {
 protected:
  // Runs after all members are constructed, so home_ has already redirected the environment when
  // the storage folder is resolved.
  void SetUp() override {
    // NewFileStorage derives its folder from the environment, so it must run after home_ is in
    // place; the member order ensures that.
    auto s = core::storage::NewFileStorage("brenvoapp");
    ASSERT_TRUE(s);
    storage_ = *s;
    // The app and the test share one storage object, so the test can read the files the app writes
    // through storage_'s paths.
    core::SharedAppTestPeer::storage(app_) = storage_;
    // Two offered settings with defaults "awg" and "false"; these defaults are what
    // GetSettingValues reports until UpdateSetting stores something else.
    core::SharedAppTestPeer::app_config(app_).Settings = std::vector<Setting>{VPNType(), Toggle("notifications", "false")};
  }
  // Raw file text, compared byte for byte with the expected pretty-printed JSON.
  std::string Prefs() const { return ReadFile(storage_->prefs_file_path()); }
  // Calls through the catalogue, as the page does: the answer's JSON or "error: TEXT".
  std::string Call(std::string_view name, const std::string& args) {
    // Arguments come as a JSON array parsed from text, e.g. "[]" for none or ["vpn_type","vless"]
    // for two strings.
    auto r = core::CallOperation(app_, name, base::json::Dom::parse(args));
    // A successful result is JSON text, so an operation with no result gives "null" and an empty
    // string value gives a pair of quotes.
    return r ? *r : "error: " + r.error().message();
  }

  // Declared first so it is built before and destroyed after storage_ and app_, keeping the
  // environment redirected for their whole lifetime.
  testing_support::TempHome home_;
  std::shared_ptr<core::storage::FileStorage> storage_;
  // Constructed without storage; SetUp attaches storage_ through the peer.
  SharedApp app_{"brenvoapp"};
};

TEST_F(SharedAppStorage, WithoutStorage) {
  // A separate app that never gets storage, so every file-backed operation fails with the same
  // message.
  SharedApp app("brenvoapp");
  core::SharedAppTestPeer::app_config(app).Settings = std::vector<Setting>{VPNType()};
  const std::string no_storage = "error: storage is not initialized";
  // Same as the fixture's Call, but bound to this local app.
  auto call = [&](std::string_view name, const std::string& args) {
    auto r = core::CallOperation(app, name, base::json::Dom::parse(args));
    return r ? *r : "error: " + r.error().message();
  };
  EXPECT_EQ(call("LoadPreferences", "[]"), no_storage);
  EXPECT_EQ(call("SavePreferences", "[{}]"), no_storage);
  EXPECT_EQ(call("UpdateSetting", R"(["vpn_type","vless"])"), no_storage);
  EXPECT_EQ(call("SaveUserData", R"([{"public_request_id":"x"}])"), no_storage);
  // The null check comes before the storage check, so a null request reports "request is nil" even
  // without storage.
  EXPECT_EQ(call("SaveUserData", "[null]"), "error: request is nil");
  EXPECT_EQ(call("LoadUserData", "[]"), no_storage);
  EXPECT_EQ(call("ClearUserData", "[]"), no_storage);
  // Setting reads need no storage: with nothing stored they fall back to the configured defaults.
  EXPECT_EQ(call("GetSettingValues", "[]"), R"({"vpn_type":"awg"})");
  EXPECT_EQ(call("GetSettingValue", R"(["vpn_type"])"), R"("awg")");
  // A key that is not configured reads as an empty string, not an error.
  EXPECT_EQ(call("GetSettingValue", R"(["other"])"), R"("")");
}

TEST_F(SharedAppStorage, UserData) {
  // With no user file, loading yields JSON null.
  EXPECT_EQ(Call("LoadUserData", "[]"), "null");  // nobody signed in yet
  EXPECT_EQ(Call("SaveUserData", "[null]"), "error: request is nil");
  // The subscription as the service sends it: "alias" and "auto_renewal" null, extra keys.
  EXPECT_EQ(Call("SaveUserData", R"([{"public_request_id":"pr-1","simplified_status":"trial","paid_until":"2026-02-01",)"
                                 R"("payment_link":"https://pay/x","alias":null,"is_brand_new":true,"number_of_available_keys":3,)"
                                 R"("key_limit":5,"user":{"email":"a@b.cd"},"auto_renewal":null,"price_rub":"199.5"}])"),
            "null");
  // Only known fields are written, in a fixed order: the null alias and auto_renewal, the counts,
  // the price and the user object's other keys are dropped, while user.email becomes top-level
  // "email"; two-space indent, no final line feed.
  EXPECT_EQ(ReadFile(storage_->file_path()),
            "{\n  \"email\": \"a@b.cd\",\n  \"public_request_id\": \"pr-1\",\n  \"simplified_status\": \"trial\",\n"
            "  \"paid_until\": \"2026-02-01\",\n  \"payment_link\": \"https://pay/x\",\n  \"is_brand_new\": true\n}");
  // Loading returns the stored record as compact JSON in the same key order.
  EXPECT_EQ(Call("LoadUserData", "[]"), R"({"email":"a@b.cd","public_request_id":"pr-1","simplified_status":"trial",)"
                                        R"("paid_until":"2026-02-01","payment_link":"https://pay/x","is_brand_new":true})");
  // This request omits is_brand_new and gives values for alias and auto_renewal.
  EXPECT_EQ(Call("SaveUserData", R"([{"public_request_id":"pr-1","auto_renewal":false,"alias":"Home"}])"), "null");
  // is_brand_new is written as false when omitted; alias now appears before it and auto_renewal
  // after it.
  EXPECT_THAT(ReadFile(storage_->file_path()), testing::HasSubstr("\"alias\": \"Home\",\n  \"is_brand_new\": false,\n  \"auto_renewal\": false\n}"));

  // Clearing removes the file, after which loading reports no user again.
  EXPECT_EQ(Call("ClearUserData", "[]"), "null");
  EXPECT_EQ(Call("LoadUserData", "[]"), "null");
  // A second clear fails with the path in the message, since the file is already gone.
  EXPECT_EQ(Call("ClearUserData", "[]"), "error: remove " + storage_->file_path() + ": no such file or directory");
}

TEST_F(SharedAppStorage, SelectionsAndSettingValuesAreKeptApart) {
  // With no preferences file, loading yields an empty object.
  EXPECT_EQ(Call("LoadPreferences", "[]"), "{}");
  // The first save carries setting values, but only UpdateSetting may set them.
  EXPECT_EQ(Call("SavePreferences", R"([{"selected_key_type":"main","setting_values":{"vpn_type":"vless"}}])"), "null");
  // The carried setting_values were dropped, and with no values stored the map is left out of the
  // file.
  EXPECT_EQ(Prefs(), "{\n  \"selected_key_type\": \"main\"\n}");

  // Each UpdateSetting stores one value in the setting_values map of the preferences file.
  EXPECT_EQ(Call("UpdateSetting", R"(["notifications","true"])"), "null");
  EXPECT_EQ(Call("UpdateSetting", R"(["vpn_type","vless"])"), "null");
  // A later save of selections keeps the stored values whatever it carries.
  EXPECT_EQ(Call("SavePreferences", R"([{"selected_iso_country_code":"NL","setting_values":{"vpn_type":"awg","x":"1"}}])"),
            "null");
  // The later save replaced the selection (selected_key_type is gone), while setting_values keeps
  // both stored values sorted by key; the carried "awg" and unknown "x" are ignored.
  EXPECT_EQ(Prefs(), "{\n  \"selected_iso_country_code\": \"NL\",\n  \"setting_values\": {\n    \"notifications\": \"true\",\n"
                     "    \"vpn_type\": \"vless\"\n  }\n}");
  // A null record is refused before anything is written.
  EXPECT_EQ(Call("SavePreferences", "[null]"), "error: preferences is nil");
}

TEST_F(SharedAppStorage, UpdateSettingChecksKeyAndValue) {
  // A toggle accepts "True" as well as "true"; this stored state is the baseline for the refusals
  // below.
  ASSERT_EQ(Call("UpdateSetting", R"(["notifications","True"])"), "null");
  // Snapshot: every refused update must leave the file unchanged.
  std::string before = Prefs();
  struct Case {
    std::string args;
    std::string want;
  };
  // Toggles take no other words and no surrounding spaces; selects take only an option value,
  // exactly, never a label or empty; unoffered keys are refused with the key quoted and escaped in
  // the message.
  const Case cases[] = {
      {R"(["notifications","yes"])", R"(error: invalid value "yes" for setting "notifications")"},
      {R"(["notifications"," true"])", R"(error: invalid value " true" for setting "notifications")"},
      {R"(["vpn_type","VLESS"])", R"(error: invalid value "VLESS" for setting "vpn_type")"},
      {R"(["vpn_type",""])", R"(error: invalid value "" for setting "vpn_type")"},
      {R"(["language","ru"])", R"(error: setting "language" not enabled for this product)"},
      {R"(["say \"hi\"\n","1"])", R"(error: setting "say \"hi\"\n" not enabled for this product)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("UpdateSetting", c.args), c.want) << c.args;
    // Checked after each case, so a refusal that still wrote the file would be caught.
    EXPECT_EQ(Prefs(), before) << c.args;
  }
  // A stored value does not make a key that the configuration does not offer acceptable.
  core::SharedAppTestPeer::app_config(app_).Settings = std::vector<Setting>{VPNType()};
  // The value of notifications was stored above, yet once the configuration drops the key it is
  // refused.
  EXPECT_EQ(Call("UpdateSetting", R"(["notifications","false"])"),
            R"(error: setting "notifications" not enabled for this product)");
}

TEST_F(SharedAppStorage, ValuesFollowTheOfferedSettings) {
  // Every offered setting appears with its default when nothing is stored, keys sorted.
  EXPECT_EQ(Call("GetSettingValues", "[]"), R"({"notifications":"false","vpn_type":"awg"})");
  ASSERT_EQ(Call("UpdateSetting", R"(["vpn_type","vless"])"), "null");
  // Only vpn_type changes; notifications keeps its default.
  EXPECT_EQ(Call("GetSettingValues", "[]"), R"({"notifications":"false","vpn_type":"vless"})");
  EXPECT_EQ(Call("GetSettingValue", R"(["vpn_type"])"), R"("vless")");

  // The configuration stops offering vpn_type: the map loses it, the single value stays.
  core::SharedAppTestPeer::app_config(app_).Settings = std::vector<Setting>{Toggle("notifications", "false")};
  // The map lists only offered settings, but a single lookup still returns the stored value.
  EXPECT_EQ(Call("GetSettingValues", "[]"), R"({"notifications":"false"})");
  EXPECT_EQ(Call("GetSettingValue", R"(["vpn_type"])"), R"("vless")");
  core::SharedAppTestPeer::app_config(app_).Settings.reset();
  // With no settings configured at all the map is empty.
  EXPECT_EQ(Call("GetSettingValues", "[]"), "{}");
  // A key with no stored value and no configured default reads as empty.
  EXPECT_EQ(Call("GetSettingValue", R"(["notifications"])"), R"("")");
}

// The split-routing switch is stored like a declared toggle while a connection kind offers split
// routing, and refused like any unknown key otherwise.
TEST_F(SharedAppStorage, SplitRoutingSwitchFollowsTheOfferingKinds) {
  // A reference, so each assignment below changes the app's own configuration between calls.
  auto& cfg = core::SharedAppTestPeer::app_config(app_);
  core::config::Connection plain, local;
  plain.KeyType = "plain";
  local.KeyType = "local";
  // Only this kind offers split routing; listing it among the connections makes local_route
  // acceptable.
  local.IsLocalRoutingAvailable = true;
  const std::string refused = R"(error: setting "local_route" not enabled for this product)";

  cfg.Connections = std::vector<core::config::Connection>{plain};
  // With only the plain kind, local_route is refused and absent from the values.
  EXPECT_EQ(Call("UpdateSetting", R"(["local_route","true"])"), refused);
  EXPECT_EQ(Call("GetSettingValues", "[]"), R"({"notifications":"false","vpn_type":"awg"})");

  cfg.Connections = std::vector<core::config::Connection>{plain, local};
  // Now local_route appears with default "false", sorted among the declared settings.
  EXPECT_EQ(Call("GetSettingValues", "[]"), R"({"local_route":"false","notifications":"false","vpn_type":"awg"})");
  // Validated like a toggle.
  EXPECT_EQ(Call("UpdateSetting", R"(["local_route","yes"])"), R"(error: invalid value "yes" for setting "local_route")");
  ASSERT_EQ(Call("UpdateSetting", R"(["local_route","true"])"), "null");
  // Only the stored value is written; defaults are never persisted.
  EXPECT_EQ(Prefs(), "{\n  \"setting_values\": {\n    \"local_route\": \"true\"\n  }\n}");
  EXPECT_EQ(Call("GetSettingValues", "[]"), R"({"local_route":"true","notifications":"false","vpn_type":"awg"})");
  EXPECT_EQ(Call("GetSettingValue", R"(["local_route"])"), R"("true")");
  // No declared setting is given up for it.
  EXPECT_EQ(Call("GetSettings", "[]").find("local_route"), std::string::npos);

  // Without connections the switch is refused again, despite the stored "true".
  cfg.Connections.reset();
  EXPECT_EQ(Call("UpdateSetting", R"(["local_route","false"])"), refused);
}

TEST_F(SharedAppStorage, DamagedPreferencesFile) {
  // Writes truncated JSON straight into the file, bypassing the storage.
  std::ofstream(storage_->prefs_file_path()) << "{\"setting_values\": {\"vpn_type\": ";
  const std::string damaged = Prefs();
  // LoadPreferences passes the decoding error through.
  EXPECT_EQ(Call("LoadPreferences", "[]"), "error: unexpected end of JSON input");
  // Reads of setting values fall back to the defaults instead of failing.
  EXPECT_EQ(Call("GetSettingValues", "[]"), R"({"notifications":"false","vpn_type":"awg"})");
  EXPECT_EQ(Call("GetSettingValue", R"(["vpn_type"])"), R"("awg")");
  // UpdateSetting reads the file before writing, so it fails and leaves the damaged text as it
  // was.
  EXPECT_EQ(Call("UpdateSetting", R"(["vpn_type","vless"])"), "error: unexpected end of JSON input");
  EXPECT_EQ(Prefs(), damaged);
  // The next save of selections replaces it with the given record, values included.
  EXPECT_EQ(Call("SavePreferences", R"([{"selected_key_type":"main","setting_values":{"vpn_type":"vless"}}])"), "null");
  // This save overwrote the damaged file without merging, so its setting_values are kept as given,
  // unlike a save over a readable file.
  EXPECT_EQ(Prefs(), "{\n  \"selected_key_type\": \"main\",\n  \"setting_values\": {\n    \"vpn_type\": \"vless\"\n  }\n}");
}

// Setting changes and saves of selections from several threads: none overwrites another's update.
TEST_F(SharedAppStorage, ConcurrentUpdatesAreNotLost) {
  // Six toggles, s0 to s5, one per thread, all defaulting to "false".
  std::vector<Setting> settings;
  for (int i = 0; i < 6; ++i) settings.push_back(Toggle("s" + std::to_string(i), "false"));
  core::SharedAppTestPeer::app_config(app_).Settings = settings;
  std::vector<std::thread> threads;
  // Each thread changes its own toggle twenty times and saves a selection after each change, so
  // updates and saves of different threads interleave on one file.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // i runs 0 to 19 and 19 % 2 is 1, so the last value each thread writes is "true".
        ASSERT_FALSE(app_.UpdateSetting("s" + std::to_string(t), i % 2 ? "true" : "false"));
        Preferences p;
        p.SelectedKeyType = "k" + std::to_string(t);
        ASSERT_FALSE(app_.SavePreferences(p));
      }
    });
  for (auto& t : threads) t.join();
  auto values = app_.GetSettingValues();
  // A lost update would leave "false" for some thread's toggle.
  for (int t = 0; t < 6; ++t) EXPECT_EQ(values["s" + std::to_string(t)], "true") << t;
  auto stored = storage_->LoadPreferences();
  ASSERT_TRUE(stored && *stored);
  // All six values are in the file itself; the selection saves did not erase them.
  EXPECT_EQ((*stored)->SettingValues.size(), 6u);
}

}  // namespace
