/*
 * Tests the file storage on its own: where NewFileStorage puts its folder, the exact text of the
 * user data and preferences files, round trips through Load and LoadPreferences, Clear, decoding
 * errors from damaged files, and a failed write. Each test runs inside a TempHome, so the folder
 * is derived from the redirected environment and removed afterwards. The fixture creates the
 * storage before every test, and that creation alone already makes the folder.
 */
#include "core/storage/storage.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/child_process.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using core::models::Preferences;
using core::models::UserData;
using core::storage::FileStorage;
using core::storage::NewFileStorage;
using testing_support::ReadFile;
using testing_support::SortedNames;

// Binary mode writes the text unchanged; an empty string leaves an empty file.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The optional fields stay unset, and the payment link holds characters that the file escapes.
UserData SampleUser() {
  UserData u;
  u.Email = "anna@example.com";
  u.PublicRequestID = "pr-42";
  u.SimplifiedStatus = "paid";
  u.PaidUntil = "2026-03-01T00:00:00Z";
  u.PaymentLink = "https://pay.example/?a=1&b=<2>";
  return u;
}

class StorageTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = NewFileStorage("brenvoapp");
    ASSERT_TRUE(s) << s.error().message();
    storage_ = *s;
    // Expected folder: the product name under the redirected APPDATA.
    folder_ = home_.appdata() + "/brenvoapp";
  }
  testing_support::TempHome home_;
  std::shared_ptr<FileStorage> storage_;
  std::string folder_;
};

TEST_F(StorageTest, FirstRunHasNoUserAndEmptyPreferences) {
  struct stat st {};
  // Creating the storage already made the folder, before anything was saved.
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(storage_->file_path(), folder_ + "/userdata.json");
  EXPECT_EQ(storage_->prefs_file_path(), folder_ + "/preferences.json");

  auto user = storage_->Load();
  ASSERT_TRUE(user) << user.error().message();
  // No user file yet: Load succeeds with an empty optional, not an error.
  EXPECT_FALSE(user->has_value());
  auto prefs = storage_->LoadPreferences();
  ASSERT_TRUE(prefs) << prefs.error().message();
  // Unlike user data, preferences load as an empty record when the file is missing.
  ASSERT_TRUE(prefs->has_value());
  EXPECT_EQ(base::json::Marshal(**prefs), "{}");
  EXPECT_TRUE(SortedNames(folder_).empty());  // loading writes nothing
}

TEST_F(StorageTest, UserDataFileFormat) {
  UserData u = SampleUser();
  // Save returns an error object that is false on success.
  ASSERT_FALSE(storage_->Save(&u));
  // Two-blank indent, declared key order, no "alias"/"auto_renewal" without a value, <>& escaped,
  // no final line feed.
  EXPECT_EQ(ReadFile(storage_->file_path()),
            "{\n"
            "  \"email\": \"anna@example.com\",\n"
            "  \"public_request_id\": \"pr-42\",\n"
            "  \"simplified_status\": \"paid\",\n"
            "  \"paid_until\": \"2026-03-01T00:00:00Z\",\n"
            "  \"payment_link\": \"https://pay.example/?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"is_brand_new\": false\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(storage_->file_path().c_str(), &st), 0);
  // Mode 0644 (owner read and write, others read), with the file type bits masked off.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  u.Alias = "work laptop";
  u.IsBrandNew = true;
  u.AutoRenewal = false;
  // Once set, the optional fields are written: alias after payment_link, auto_renewal last.
  ASSERT_FALSE(storage_->Save(&u));
  std::string text = ReadFile(storage_->file_path());
  EXPECT_THAT(text, testing::HasSubstr("\"payment_link\": \"https://pay.example/?a=1\\u0026b=\\u003c2\\u003e\",\n"
                                       "  \"alias\": \"work laptop\",\n"
                                       "  \"is_brand_new\": true,\n"
                                       "  \"auto_renewal\": false\n}"));

  auto loaded = storage_->Load();
  ASSERT_TRUE(loaded && loaded->has_value());
  // The round trip is compared through marshalled JSON.
  EXPECT_EQ(base::json::Marshal(**loaded), base::json::Marshal(u));
  // Only the file itself is left: no temporary files.
  EXPECT_EQ(SortedNames(folder_), std::vector<std::string>{"userdata.json"});
}

TEST_F(StorageTest, PreferencesRoundTripAndNilRecords) {
  Preferences p;
  p.SelectedKeyType = "main";
  p.SettingValues = {{"vpn_type", "vless"}, {"notifications", "true"}};
  // Values given in one order are written sorted by key: notifications before vpn_type.
  ASSERT_FALSE(storage_->SavePreferences(&p));
  EXPECT_EQ(ReadFile(storage_->prefs_file_path()),
            "{\n  \"selected_key_type\": \"main\",\n  \"setting_values\": {\n    \"notifications\": \"true\",\n"
            "    \"vpn_type\": \"vless\"\n  }\n}");
  auto loaded = storage_->LoadPreferences();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->SettingValues, p.SettingValues);

  // Null records are refused with a message instead of being written.
  EXPECT_EQ(storage_->Save(nullptr).message(), "userData is nil");
  EXPECT_EQ(storage_->SavePreferences(nullptr).message(), "preferences is nil");
}

TEST_F(StorageTest, ClearDeletesOnlyTheUserDataAndReportsAMissingFile) {
  UserData u = SampleUser();
  Preferences p;
  p.SelectedISOCountryCode = "NL";
  ASSERT_FALSE(storage_->Save(&u));
  ASSERT_FALSE(storage_->SavePreferences(&p));

  // Clear removes only the user data file; preferences stay.
  EXPECT_FALSE(storage_->Clear());
  EXPECT_EQ(SortedNames(folder_), std::vector<std::string>{"preferences.json"});
  auto user = storage_->Load();
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->has_value());

  base::Error again = storage_->Clear();
  ASSERT_TRUE(again);
  // The message has the form "operation path: reason", and IsNotExist still recognises it as a
  // missing file.
  EXPECT_EQ(again.message(), "remove " + storage_->file_path() + ": no such file or directory");
  EXPECT_TRUE(platform::IsNotExist(again));
}

TEST_F(StorageTest, DamagedFilesReportTheDecodingError) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Empty and truncated text give the same end-of-input error; a field of the wrong type is an
  // error too, not skipped.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"email\": ", "unexpected end of JSON input"},
      {"garbage", "invalid character 'g' looking for beginning of value"},
      {"{\"is_brand_new\": \"yes\"}", "json: cannot unmarshal string into Go struct field UserData.is_brand_new of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case overwrites the same user data file.
    WriteFile(storage_->file_path(), c.text);
    auto user = storage_->Load();
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), c.want);
  }
  // setting_values must be an object; an array is rejected.
  WriteFile(storage_->prefs_file_path(), "{\"setting_values\": []}");
  auto prefs = storage_->LoadPreferences();
  ASSERT_FALSE(prefs);
  EXPECT_THAT(prefs.error().message(), testing::HasSubstr("cannot unmarshal array"));
}

// A write that fails half-way (here: the file size limit, as a full disk would) leaves the previous
// file whole and no temporary file behind.
TEST_F(StorageTest, FailedWriteKeepsThePreviousFile) {
  Preferences old;
  old.SelectedKeyType = "main";
  ASSERT_FALSE(storage_->SavePreferences(&old));
  std::string before = ReadFile(storage_->prefs_file_path());

  // Forked so that the file size limit applies only to the child; the parent checks the files
  // afterwards.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits of 16 bytes; with SIGXFSZ ignored, exceeding the limit makes the write
    // fail with "file too large" instead of killing the process.
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Preferences big;
    // 4096 bytes, far over the 16-byte limit.
    big.SelectedKeyType = std::string(4096, 'x');
    base::Error err = storage_->SavePreferences(&big);
    // The child reports through its exit status, since a failed assertion in the child would not
    // reach the parent's results.
    bool expected = err && err.message() == "write " + storage_->prefs_file_path() + ": file too large";
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal fails here, before its exit code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write did not report \"file too large\"";
  // The previous text is intact and no temporary file is left.
  EXPECT_EQ(ReadFile(storage_->prefs_file_path()), before);
  EXPECT_EQ(SortedNames(folder_), std::vector<std::string>{"preferences.json"});
}

TEST(NewFileStorage, FolderFromTheEnvironment) {
  testing_support::TempHome home;
  // Without APPDATA the XDG data folder stands in.
  home.Set("APPDATA", std::nullopt);
  auto s = NewFileStorage("olvenra");
  ASSERT_TRUE(s) << s.error().message();
  // XDG_DATA_HOME points to dir/data, so the storage lives in data/olvenra.
  EXPECT_EQ((*s)->file_path(), home.dir() + "/data/olvenra/userdata.json");
  EXPECT_TRUE(fs::is_directory(home.dir() + "/data/olvenra"));

  // Missing parents are created.
  home.Set("APPDATA", home.dir() + "/a/b/c");
  // The nested folders a/b/c do not exist yet and are created.
  s = NewFileStorage("brenvoapp");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::is_directory(home.dir() + "/a/b/c/brenvoapp"));

  // A folder that cannot be made is an error.
  WriteFile(home.dir() + "/blocked", "a file, not a folder");
  // Because "blocked" is a regular file, making a folder under it fails with "not a directory".
  home.Set("APPDATA", home.dir() + "/blocked");
  s = NewFileStorage("brenvoapp");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + home.dir() + "/blocked/brenvoapp: not a directory");
}

}  // namespace
