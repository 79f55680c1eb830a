/*
 * Tests the per-user key-value store, the per-product hardware identifier kept in it, and the
 * support details built from that identifier and the saved user data. The store keeps each key as
 * a folder of lower-cased parts under the config folder, with its values in a JSON file. Each test
 * first makes a TempHome, which points the per-user variables into a fresh folder. As a result the
 * store's root, and every identifier written, stays out of the real user's files.
 */
#include "core/system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "core/child_process.h"
#include "platform/files.h"
#include "platform/user_registry.h"

namespace {

namespace fs = std::filesystem;
using core::system::GenerateHWID;
using core::system::RemoveHWIDKey;
using platform::UserRegistry;
using testing_support::kUUIDv4;
using testing_support::ReadFile;

// Opens the store that the current per-user variables lead to; a failure to open is reported in
// the test.
UserRegistry Registry() {
  auto r = UserRegistry::ForCurrentUser();
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

TEST(UserRegistry, KeysAndValues) {
  testing_support::TempHome home;
  UserRegistry reg = Registry();
  EXPECT_EQ(reg.root(), home.config() + "/brenvo/registry");

  auto missing = reg.GetString("SOFTWARE\\brenvoapp", "HWID");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error()));

  // SetString and SetValue return an error that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(reg.SetString("SOFTWARE\\brenvoapp", "HWID", "id-1"));
  ASSERT_FALSE(reg.SetValue("SOFTWARE\\brenvoapp", "Count", {UserRegistry::Kind::kNumber, "", 7}));
  ASSERT_FALSE(reg.SetValue("SOFTWARE\\brenvoapp", "Path", {UserRegistry::Kind::kExpandString, "%APPDATA%\\x", 0}));
  // Key and value names match without regard to letter case, as in the registry.
  auto id = reg.GetString("Software\\BrenvoApp", "hwid");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "id-1");
  ASSERT_FALSE(reg.SetString("software\\brenvoapp", "hWiD", "id-2"));
  // Writing under another spelling replaces the value. The file check below shows the name keeps
  // the spelling of its first write.
  EXPECT_EQ(*reg.GetString("SOFTWARE\\brenvoapp", "HWID"), "id-2");
  // An expandable text is read unchanged; a number is not a text.
  EXPECT_EQ(*reg.GetString("SOFTWARE\\brenvoapp", "Path"), "%APPDATA%\\x");
  auto count = reg.GetString("SOFTWARE\\brenvoapp", "Count");
  ASSERT_FALSE(count);
  // A value of the wrong kind is an error but not a "not exist" error, so callers can tell it
  // apart from absence.
  EXPECT_FALSE(platform::IsNotExist(count.error()));
  EXPECT_EQ(reg.GetValue("SOFTWARE\\brenvoapp", "Count")->number, 7u);

  const std::string file = reg.root() + "/software/brenvoapp/values.json";
  // Values are kept in the order they were first written. Texts become JSON strings and numbers
  // JSON numbers. An expandable text becomes an object with an "expand" member, and its backslash
  // is doubled by JSON escaping.
  EXPECT_EQ(ReadFile(file), "{\n  \"HWID\": \"id-2\",\n  \"Count\": 7,\n  \"Path\": {\n    \"expand\": \"%APPDATA%\\\\x\"\n  }\n}");
  // Only the owner may read and write the values file.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An empty key, a trailing separator, "..", a forward slash and a leading backslash are all
  // refused on write and never found on read.
  for (const char* bad : {"", "SOFTWARE\\", "SOFTWARE\\..", "a/b", "\\x"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(reg.SetString(bad, "v", "x"));
    EXPECT_FALSE(reg.GetString(bad, "v"));
  }
}

TEST(UserRegistry, DeleteKey) {
  testing_support::TempHome home;
  UserRegistry reg = Registry();
  base::Error err = reg.DeleteKey("SOFTWARE\\never");
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::IsNotExist(err));

  ASSERT_FALSE(reg.SetString("SOFTWARE\\brenvoapp", "HWID", "x"));
  ASSERT_FALSE(reg.SetString("SOFTWARE\\brenvoapp\\Sub", "v", "y"));
  // A key that still has a subkey is not deleted. The error it gives is not "not exist", so
  // callers can tell it from a missing key.
  err = reg.DeleteKey("SOFTWARE\\brenvoapp");
  ASSERT_TRUE(err);
  EXPECT_FALSE(platform::IsNotExist(err));
  EXPECT_EQ(*reg.GetString("SOFTWARE\\brenvoapp", "HWID"), "x");  // left alone

  // Deleting from the bottom up works, and the subkey is found in any letter case. Only the key's
  // own folder goes; the parent folder stays.
  ASSERT_FALSE(reg.DeleteKey("SOFTWARE\\brenvoapp\\sub"));
  ASSERT_FALSE(reg.DeleteKey("SOFTWARE\\brenvoapp"));
  EXPECT_FALSE(fs::exists(reg.root() + "/software/brenvoapp"));
  EXPECT_TRUE(fs::exists(reg.root() + "/software"));
}

TEST(UserRegistry, UnreadableValuesAreReplacedOnWrite) {
  testing_support::TempHome home;
  UserRegistry reg = Registry();
  fs::create_directories(reg.root() + "/software/brenvoapp");
  // Writes a JSON file that is cut off in the middle of a string.
  std::ofstream(reg.root() + "/software/brenvoapp/values.json") << "{\"HWID\": \"trunc";
  EXPECT_FALSE(reg.GetString("SOFTWARE\\brenvoapp", "HWID"));
  // A write replaces contents that cannot be parsed instead of failing on them.
  ASSERT_FALSE(reg.SetString("SOFTWARE\\brenvoapp", "HWID", "fresh"));
  EXPECT_EQ(*reg.GetString("SOFTWARE\\brenvoapp", "HWID"), "fresh");
}

TEST(GenerateHWID, MadeOnceThenReadBack) {
  testing_support::TempHome home;
  std::string first = GenerateHWID("brenvoapp");
  // 36 characters are 32 hex digits plus 4 hyphens.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_TRUE(std::regex_match(first, kUUIDv4)) << first;
  // The second call reads back the stored identifier instead of making a new one.
  EXPECT_EQ(GenerateHWID("brenvoapp"), first);
  EXPECT_EQ(*Registry().GetString("SOFTWARE\\brenvoapp", "HWID"), first);
  // Each product has its own.
  std::string other = GenerateHWID("olvenra");
  EXPECT_NE(other, first);
  EXPECT_EQ(GenerateHWID("olvenra"), other);
  // Signing out does not touch it; removing the key makes a new one next time.
  ASSERT_FALSE(RemoveHWIDKey("brenvoapp"));
  std::string after = GenerateHWID("brenvoapp");
  EXPECT_NE(after, first);
  EXPECT_TRUE(std::regex_match(after, kUUIDv4));
  // A product that never ran has nothing to remove, and that is no error.
  EXPECT_FALSE(RemoveHWIDKey("never-ran"));
}

TEST(GenerateHWID, EmptyOrNonTextValueIsReplaced) {
  testing_support::TempHome home;
  UserRegistry reg = Registry();
  // An empty text and a number are both treated as having no identifier: a fresh one is made and
  // stored as text.
  for (const UserRegistry::Value& v : {UserRegistry::Value{UserRegistry::Kind::kString, "", 0},
                                       UserRegistry::Value{UserRegistry::Kind::kNumber, "", 12345}}) {
    ASSERT_FALSE(reg.SetValue("SOFTWARE\\brenvoapp", "HWID", v));
    std::string id = GenerateHWID("brenvoapp");
    EXPECT_TRUE(std::regex_match(id, kUUIDv4)) << id;
    EXPECT_EQ(*reg.GetString("SOFTWARE\\brenvoapp", "HWID"), id);
  }
}

TEST(GenerateHWID, UnwritableRegistryGivesANewIdentifierEachTime) {
  testing_support::TempHome home;
  // The store's folder cannot be made: a file stands where it would go (this holds for root too).
  fs::create_directories(home.config());
  // A plain file at config/brenvo keeps the store's folder from being created.
  std::ofstream(home.config() + "/brenvo") << "in the way";
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    std::string id = GenerateHWID("brenvoapp");
    EXPECT_TRUE(std::regex_match(id, kUUIDv4)) << id;
    ids.insert(id);
  }
  // Three different identifiers show that nothing is kept in memory between calls when storing
  // fails.
  EXPECT_EQ(ids.size(), 3u);
}

TEST(GenerateHWID, FirstCallsAtTheSameMomentAgree) {
  testing_support::TempHome home;
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  // Eight threads ask at once while nothing is stored. All must receive the same identifier, so
  // only one may be created and the rest must read it back.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = GenerateHWID("brenvoapp"); });
  for (auto& t : threads) t.join();
  for (const auto& id : got) EXPECT_EQ(id, got[0]);
}

TEST(SupportInfo, MapAndText) {
  testing_support::TempHome home;
  std::string id = GenerateHWID("brenvoapp");

  // With no storage, the request identifier is empty, the device identifier is the one stored
  // above, and the addresses are taken as passed.
  auto none = core::system::GetSystemInfo(nullptr, "brenvoapp", "", "");
  EXPECT_EQ(none, (std::map<std::string, std::string>{
                      {"public_request_id", ""}, {"device_id", id}, {"client_ip", ""}, {"server_ip", ""}}));

  auto storage = core::storage::NewFileStorage("brenvoapp");
  ASSERT_TRUE(storage);
  // A fresh storage with no saved user data also gives an empty request identifier.
  auto empty = core::system::GetSystemInfo(storage->get(), "brenvoapp", "10.8.0.2", "203.0.113.9");
  EXPECT_EQ(empty["public_request_id"], "");
  EXPECT_EQ(empty["client_ip"], "10.8.0.2");
  EXPECT_EQ(empty["server_ip"], "203.0.113.9");

  core::models::UserData u;
  u.PublicRequestID = "pr-42";
  ASSERT_FALSE((*storage)->Save(&u));
  EXPECT_EQ(core::system::GetSystemInfo(storage->get(), "brenvoapp", "", "")["public_request_id"], "pr-42");
  // A damaged user data file shows as no subscription.
  std::ofstream((*storage)->file_path()) << "{";
  EXPECT_EQ(core::system::GetSystemInfo(storage->get(), "brenvoapp", "", "")["public_request_id"], "");

  // The text is four labelled lines joined by newlines, with no newline at the end; an empty value
  // leaves its label and a space.
  EXPECT_EQ(core::system::GenerateSupportInfo("", "", "", ""), "Public Request ID: \nDevice ID: \nClient IP: \nServer IP: ");
  EXPECT_EQ(core::system::GenerateSupportInfo("pr-42", id, "10.8.0.2", "vpn-node"),
            "Public Request ID: pr-42\nDevice ID: " + id + "\nClient IP: 10.8.0.2\nServer IP: vpn-node");
}

}  // namespace
