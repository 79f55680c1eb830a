// The Windows backends of the platform seam, against the system itself (wine in CI): the user's
// registry, known folders, the single-instance lock across two holders, processes, random bytes,
// the environment and files with non-ASCII names.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/single_instance.h"
#include "platform/user_registry.h"
#include "platform/windows/text.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The child program's path as Windows names it (the build gives wine's drive Z: path without the drive).
std::string Child() {
  // CHILD_PATH comes from the build. An absolute path starting with / gets the Z: prefix, so
  // /b/windows_child.exe becomes Z:/b/windows_child.exe.
  std::string p = CHILD_PATH;
  return p.starts_with("/") ? "Z:" + p : p;
}

// A key of the test's own below HKEY_CURRENT_USER, removed with everything in it afterwards.
struct TestRoot {
  // Each of the six random bytes gives one hex digit from its low four bits, so a byte 0xA7 adds
  // 7. The six-character suffix keeps separate runs from sharing a key.
  TestRoot() {
    uint8_t r[6];
    // An Error is false on success, so EXPECT_FALSE checks that the bytes were filled.
    EXPECT_FALSE(RandomBytes(r));
    path = "Software\\BrenvoTest";
    for (uint8_t b : r) path += "0123456789abcdef"[b & 15];
  }
  // RegDeleteTreeW removes the key with all its subkeys and values; its result is not checked.
  ~TestRoot() { RegDeleteTreeW(HKEY_CURRENT_USER, windows::Widen(path).c_str()); }
  std::string path;
};

// A value as another program (regedit, the installer) would have written it.
void RawSet(const std::string& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY h = nullptr;
  // Goes straight to the Win32 API, bypassing UserRegistry, so tests can store types and layouts
  // that UserRegistry did not write.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, windows::Widen(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(h);
}

TEST(WindowsRegistry, ValuesRoundTripThroughTheRealRegistry) {
  TestRoot root;
  // Keys given to reg are taken relative to root.path, as the direct open below confirms by
  // joining the two.
  UserRegistry reg(root.path);
  ASSERT_FALSE(reg.SetString("SOFTWARE\\brenvoapp", "HWID", "d1b5c3a0-\u00e9"));
  ASSERT_FALSE(reg.SetValue("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\brenvoapp", "NoModify",
                            {UserRegistry::Kind::kNumber, "", 1}));
  // 1 << 40 does not fit in 32 bits, so this checks that a large number round-trips whole.
  ASSERT_FALSE(reg.SetValue("SOFTWARE\\brenvoapp", "Big", {UserRegistry::Kind::kNumber, "", 1ull << 40}));
  ASSERT_FALSE(reg.SetValue("SOFTWARE\\brenvoapp", "Path", {UserRegistry::Kind::kExpandString, "%APPDATA%\\x", 0}));

  // Keys and value names without regard to letter case, as Windows has them.
  EXPECT_EQ(*reg.GetString("software\\BRENVOAPP", "hwid"), "d1b5c3a0-\u00e9");
  auto dword = reg.GetValue("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\brenvoapp", "NoModify");
  ASSERT_TRUE(dword.ok());
  EXPECT_EQ(dword->kind, UserRegistry::Kind::kNumber);
  EXPECT_EQ(dword->number, 1u);
  EXPECT_EQ(reg.GetValue("SOFTWARE\\brenvoapp", "Big")->number, 1ull << 40);
  auto expand = reg.GetValue("SOFTWARE\\brenvoapp", "Path");
  EXPECT_EQ(expand->kind, UserRegistry::Kind::kExpandString);
  EXPECT_EQ(expand->text, "%APPDATA%\\x") << "read unchanged, not expanded";

  // What the registry itself holds: REG_SZ and REG_DWORD where the program's files say so.
  HKEY h = nullptr;
  // Opens the stored key directly to see what type a string value was written with.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, windows::Widen(root.path + "\\SOFTWARE\\brenvoapp").c_str(), 0,
                          KEY_QUERY_VALUE, &h),
            ERROR_SUCCESS);
  DWORD type = 0;
  // Null data and size pointers ask only for the value's type.
  ASSERT_EQ(RegQueryValueExW(h, L"HWID", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  RegCloseKey(h);
}

TEST(WindowsRegistry, MissingTypedAndForeignValues) {
  TestRoot root;
  UserRegistry reg(root.path);
  auto missing_key = reg.GetValue("SOFTWARE\\nothing", "HWID");
  ASSERT_FALSE(missing_key.ok());
  EXPECT_TRUE(IsNotExist(missing_key.error()));
  ASSERT_FALSE(reg.SetString("SOFTWARE\\p", "Other", "x"));
  auto missing_value = reg.GetString("SOFTWARE\\p", "HWID");
  ASSERT_FALSE(missing_value.ok());
  EXPECT_TRUE(IsNotExist(missing_value.error()));

  DWORD seven = 7;
  // Stores a DWORD under the name GetString will read. The expected error is a type mismatch, not
  // a missing value.
  RawSet(root.path + "\\SOFTWARE\\p", L"HWID", REG_DWORD, &seven, sizeof seven);
  auto number = reg.GetString("SOFTWARE\\p", "HWID");
  ASSERT_FALSE(number.ok());
  EXPECT_FALSE(IsNotExist(number.error()));
  EXPECT_THAT(number.error().message(), HasSubstr("is not a text"));
  const uint8_t bytes[] = {1, 2, 3};
  // A binary value is expected to be rejected by GetValue as an unknown type.
  RawSet(root.path + "\\SOFTWARE\\p", L"Blob", REG_BINARY, bytes, sizeof bytes);
  EXPECT_THAT(reg.GetValue("SOFTWARE\\p", "Blob").error().message(), HasSubstr("unknown type"));
  // A text written without its closing zero is read whole all the same.
  const wchar_t text[] = {L'a', L'b'};
  // sizeof text is 4 bytes: two wide characters with no terminating zero.
  RawSet(root.path + "\\SOFTWARE\\p", L"Bare", REG_SZ, text, sizeof text);
  EXPECT_EQ(*reg.GetString("SOFTWARE\\p", "Bare"), "ab");

  // An empty name, a leading or trailing separator and an empty path element are each expected to
  // be refused with a non-empty Error.
  for (const char* bad : {"", "\\SOFTWARE", "SOFTWARE\\", "A\\\\B"})
    EXPECT_TRUE(reg.SetString(bad, "x", "y")) << "key name " << bad;
}

TEST(WindowsRegistry, DeleteKeyLeavesKeysWithSubkeys) {
  TestRoot root;
  UserRegistry reg(root.path);
  ASSERT_FALSE(reg.SetString("SOFTWARE\\brenvoapp", "HWID", "x"));
  ASSERT_FALSE(reg.SetString("SOFTWARE\\brenvoapp\\Sub", "v", "y"));
  // A key with subkeys is expected to be refused with its values kept, so keys must be deleted
  // from the deepest up.
  base::Error err = reg.DeleteKey("SOFTWARE\\brenvoapp");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("has subkeys"));
  EXPECT_EQ(*reg.GetString("SOFTWARE\\brenvoapp", "HWID"), "x");
  ASSERT_FALSE(reg.DeleteKey("SOFTWARE\\brenvoapp\\Sub"));
  ASSERT_FALSE(reg.DeleteKey("SOFTWARE\\brenvoapp"));
  EXPECT_TRUE(IsNotExist(reg.GetValue("SOFTWARE\\brenvoapp", "HWID").error()));
  // Deleting a key that is already gone is expected to report not-exist.
  base::Error again = reg.DeleteKey("SOFTWARE\\brenvoapp");
  ASSERT_TRUE(again);
  EXPECT_TRUE(IsNotExist(again)) << again.message();
}

TEST(WindowsFolders, KnownFoldersAndTheirVariables) {
  // Unset: the system's known folders, which exist.
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "USERPROFILE"}) {
    // Each variable is cleared only around its one call and restored before the assertions, so a
    // failing ASSERT cannot leave it unset.
    auto saved = EnvValue(name);
    SetEnvValue(name, std::nullopt);
    auto dir = name == std::string("APPDATA")        ? RoamingAppDataDir()
               : name == std::string("LOCALAPPDATA") ? LocalAppDataDir()
                                                     : UserProfileDir();
    SetEnvValue(name, saved);
    ASSERT_TRUE(dir.ok()) << name << ": " << dir.error().message();
    EXPECT_TRUE(std::filesystem::is_directory(windows::Widen(*dir))) << *dir;
    // When the variable was set, the system's known folder is expected to equal its value.
    if (saved) {
      EXPECT_EQ(*dir, *saved) << name;
    }
  }
  auto desktop = DesktopDir();
  ASSERT_TRUE(desktop.ok());
  EXPECT_FALSE(desktop->empty());
  auto programs = ApplicationsDir();
  ASSERT_TRUE(programs.ok());
  EXPECT_THAT(*programs, HasSubstr("Programs"));
  // Set: the variables win, as tests and the install folder rely on.
  auto saved = EnvValue("USERPROFILE");
  // A non-ASCII value checks the text conversion both ways. DesktopDir is expected to follow
  // USERPROFILE too, appending \Desktop.
  SetEnvValue("USERPROFILE", "C:\\profile-\u00e9");
  EXPECT_EQ(*UserProfileDir(), "C:\\profile-\u00e9");
  EXPECT_EQ(*DesktopDir(), "C:\\profile-\u00e9\\Desktop");
  // The checks above are EXPECTs, which do not return early, so this restore always runs.
  SetEnvValue("USERPROFILE", saved);
}

TEST(WindowsEnvironment, SetReadListAndRemove) {
  // The value contains an = and a non-ASCII letter. The listed entry must keep everything after
  // the name's = unchanged.
  SetEnvValue("BRENVO_TEST_VALUE", "k\u00e9y=v");
  EXPECT_EQ(EnvValue("BRENVO_TEST_VALUE"), "k\u00e9y=v");
  EXPECT_EQ(std::getenv("BRENVO_TEST_VALUE") != nullptr, true) << "the C runtime's copy follows";
  auto all = Environment();
  EXPECT_THAT(all, ::testing::Contains("BRENVO_TEST_VALUE=k\u00e9y=v"));
  // Empty and unset are distinct: an empty value stays readable as "".
  SetEnvValue("BRENVO_TEST_VALUE", "");
  EXPECT_EQ(EnvValue("BRENVO_TEST_VALUE"), "") << "set but empty is not unset";
  SetEnvValue("BRENVO_TEST_VALUE", std::nullopt);
  EXPECT_EQ(EnvValue("BRENVO_TEST_VALUE"), std::nullopt);
  EXPECT_EQ(std::getenv("BRENVO_TEST_VALUE"), nullptr);
}

TEST(WindowsRandom, BytesDiffer) {
  std::set<std::vector<uint8_t>> seen;
  // Eight 32-byte draws that all differ show that each call produced fresh bytes; a repeat among
  // them is practically impossible.
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> b(32);
    ASSERT_FALSE(RandomBytes(b));
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 8u);
  std::vector<uint8_t> none;
  // An empty buffer is expected to succeed with nothing to fill.
  EXPECT_FALSE(RandomBytes(none));
}

TEST(WindowsSingleInstance, OneHolderAtATimeAndTheHolderHearsLaterCopies) {
  // A fresh temporary folder per run, so leftovers from another run cannot hold the lock.
  auto dir = MakeTempDir("brenvo-lock-");
  ASSERT_TRUE(dir.ok());
  const std::string id = "brenvoapp-desktop-single-instance";
  auto first = SingleInstanceLock::Take(*dir, id);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(*first);
  // Not serving yet: a later copy is told so after the limit.
  base::Error early = SingleInstanceLock::NotifyRunningCopy(*dir, id, 200ms);
  ASSERT_TRUE(early);
  EXPECT_THAT(early.message(), HasSubstr("cannot reach the running copy"));

  std::atomic<int> shown = 0;
  ASSERT_FALSE((*first)->Serve([&] { ++shown; }));
  auto second = SingleInstanceLock::Take(*dir, id);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second) << "two holders of one lock";
  // Another folder is another lock.
  auto elsewhere = SingleInstanceLock::Take(*dir + "\\other", id);
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_TRUE(*elsewhere);
  EXPECT_FALSE(SingleInstanceLock::NotifyRunningCopy(*dir, id));
  EXPECT_FALSE(SingleInstanceLock::NotifyRunningCopy(*dir, id));
  EXPECT_EQ(shown, 2);

  // Releasing the first holder is what lets the third Take below succeed.
  first->reset();
  auto third = SingleInstanceLock::Take(*dir, id);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(*third) << "the lock is free once its holder is gone";
  std::filesystem::remove_all(windows::Widen(*dir));
}

TEST(WindowsProcess, RunWithOutputPassesArgumentsAndEnvironmentExactly) {
  // Arguments that a naive command line would split or unquote.
  std::vector<std::string> args = {"plain", "two words", "", "quote\"inside", "trailing\\", "back\\\\slash\\\"q",
                                   "caf\u00e9"};
  std::string out;
  // The environment is given as NAME=value strings. The child prints each argument and CHILD_VALUE
  // on lines of their own, so the expected output can be rebuilt from args.
  auto status = RunWithOutput(Child(), args, {"CHILD_VALUE=v\u00e9"}, [&](std::string_view s) { out += s; });
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
  std::erase(out, '\r');  // the child's standard output is in text mode
  std::string want;
  // Rebuilds the expected text: one arg: line per argument, with the empty argument giving a bare
  // arg:, then the value: line.
  for (const auto& a : args) want += "arg:" + a + "\n";
  want += "value:v\u00e9\n";
  EXPECT_EQ(out, want);

  // --exit makes the child return 3 before printing. The status is its exit code, not an error.
  auto failing = RunWithOutput(Child(), {"--exit", "3"}, {}, [](std::string_view) {});
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ(*failing, 3);
  // A program that cannot be started is expected to be an error whose message names the path.
  auto missing = RunWithOutput("C:\\no\\such\\program.exe", {}, {}, [](std::string_view) {});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("start C:\\no\\such\\program.exe"));
}

TEST(WindowsProcess, DetachedProcessOutlivesItsStarterAndEnds) {
  // --sleep keeps the child alive for a minute, long enough for the checks before it is ended.
  auto pid = StartDetached(Child(), {"--sleep"});
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_TRUE(ProcessAlive(*pid));
  bool listed = false;
  for (const auto& p : ListProcesses()) listed = listed || (p.pid == *pid && p.exe.ends_with("windows_child.exe"));
  EXPECT_TRUE(listed);
  // The platform's TerminateProcess with a time limit, not the Win32 call of that name. Success
  // means the process ended within 5 s.
  ASSERT_FALSE(TerminateProcess(*pid, 5s));
  EXPECT_FALSE(ProcessAlive(*pid));
  EXPECT_FALSE(TerminateProcess(*pid, 1s)) << "an ended process is no error";
  EXPECT_FALSE(StartDetached("C:\\no\\such\\program.exe", {}).ok());
}

TEST(WindowsFiles, NonAsciiPathsAtomicReplaceAndMissingFiles) {
  auto dir = MakeTempDir("brenvo-files-");
  ASSERT_TRUE(dir.ok());
  // Mixes a non-ASCII folder name with a forward slash, so MakeDirs must create several levels
  // across both kinds of separator.
  std::string nested = *dir + "\\\u00e9t\u00e9\\a/b";
  ASSERT_FALSE(MakeDirs(nested));
  std::string path = nested + "\\userdata.json";
  ASSERT_FALSE(WriteFileAtomic(path, "one"));
  // Six bytes including a zero and CR LF. The explicit length keeps the embedded zero that a C
  // string would cut.
  ASSERT_FALSE(WriteFileAtomic(path, std::string("two\0\r\n", 6)));
  EXPECT_EQ(*ReadFile(path), std::string("two\0\r\n", 6)) << "binary, no line-end translation";
  // No temporary file is left behind.
  int entries = 0;
  // Counts what remains in the folder. Only userdata.json should be there after two atomic writes.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(windows::Widen(nested))) ++entries;
  EXPECT_EQ(entries, 1);

  auto missing = ReadFile(nested + "\\missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The message is expected in the form open <path>: <reason>.
  EXPECT_THAT(missing.error().message(), HasSubstr("open " + nested + "\\missing.json: no such file or directory"));
  EXPECT_TRUE(IsNotExist(RemoveFile(nested + "\\missing.json")));

  // Appending in two separate opens, with a reset between, checks that the second open keeps a\n
  // and writes after it.
  auto log = OutputFile::OpenAppend(nested + "\\log.txt");
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->Write("a\n").ok());
  log->reset();
  log = OutputFile::OpenAppend(nested + "\\log.txt");
  ASSERT_TRUE((*log)->Write("b\n").ok());
  // Close is called explicitly here so its result can be checked; the first file was closed only
  // by reset.
  ASSERT_FALSE((*log)->Close());
  EXPECT_EQ(*ReadFile(nested + "\\log.txt"), "a\nb\n");

  auto in = InputFile::Open(path);
  ASSERT_TRUE(in.ok());
  auto info = (*in)->Info();
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 6u);
  // CleanPath is expected to drop . elements, collapse doubled backslashes and remove a trailing
  // backslash, while keeping the backslash of a bare root.
  EXPECT_EQ(CleanPath("C:\\a\\.\\b\\\\c\\"), "C:\\a\\b\\c");
  EXPECT_EQ(CleanPath("C:\\"), "C:\\");
  in->reset();  // Windows removes no file that is open
  std::filesystem::remove_all(windows::Widen(*dir));
}

}  // namespace
}  // namespace platform
