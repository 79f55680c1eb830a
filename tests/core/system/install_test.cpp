/*
 * Tests the self-install helpers: naming of the installed executable, whether the running
 * executable sits under APPDATA, copying with progress reports, SelfInstall, building desktop Exec
 * lines, and registering and removing the uninstall entry, launcher entry and desktop shortcut.
 * Tests that touch the environment use a TempHome, so the files they create land in a temporary
 * folder. Progress callbacks are captured by Recorder into a list of stage and percent pairs that
 * the tests compare exactly.
 */
#include "core/system/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "core/child_process.h"
#include "core/system/desktop_entry.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/user_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace core::system;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::TempHome;

using Reports = std::vector<std::pair<std::string, double>>;

// The callback holds a reference to `into`, so the list must outlive every copy of the callback.
ProgressFunc Recorder(Reports& into) {
  return [&into](std::string_view stage, double percent) { into.emplace_back(std::string(stage), percent); };
}

// A file of n bytes of 'x'; n = 0 gives an empty file.
void WriteBytes(const fs::path& p, size_t n) {
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

// desktop-file-validate's verdict on `path` ("" when it is not installed or has nothing to say).
std::string Validate(const std::string& path) {
  // Returns "" when the validator is absent, so the checks that use it pass without it.
  if (!fs::exists("/usr/bin/desktop-file-validate")) return "";
  testing_support::ChildProcess p({"/usr/bin/desktop-file-validate", path});
  // Waits up to 30 seconds; a timeout gives no code and is reported as exit -1.
  auto code = p.Wait(std::chrono::seconds(30));
  return code == 0 ? p.Stdout() : "exit " + std::to_string(code.value_or(-1)) + ": " + p.Stdout() + p.Stderr();
}

TEST(InstalledExeName, DevNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"brenvoapp-dev", "brenvoapp"},
      {"Brenvoapp-DEV", "Brenvoapp"},
      {"brenvoapp-develop", "brenvoapp-develop"},
      {"brenvoapp", "brenvoapp"},
      {"-dev", "-dev"},
  };
  // Only a trailing "-dev" is removed, in any letter case; a name that is only "-dev" stays
  // unchanged.
  for (const auto& [in, want] : cases) EXPECT_EQ(InstalledExeName(in), want) << in;
}

TEST(IsInstalledInAppData, FolderOfTheRunningExecutable) {
  TempHome home;
  // The running test binary's folder serves as the install folder.
  fs::path exe_dir = fs::path(*platform::ExecutablePath()).parent_path();
  // The TempHome's APPDATA does not contain the test binary, so this is false.
  EXPECT_FALSE(IsInstalledInAppData("brenvoapp"));
  // APPDATA/PRODUCT is the executable's folder, in another letter case and with dot elements.
  std::string name = exe_dir.filename().string();
  std::string upper;
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The checks below show that the comparison ignores dot elements, a trailing slash and letter
  // case, but not an extra character.
  home.Set("APPDATA", exe_dir.parent_path().string() + "/./");
  EXPECT_TRUE(IsInstalledInAppData(name));
  EXPECT_TRUE(IsInstalledInAppData(upper));
  EXPECT_TRUE(IsInstalledInAppData(name + "/"));
  EXPECT_FALSE(IsInstalledInAppData(name + "x"));
}

TEST(CopyFileWithProgress, ChunksReportsAndLeavesNoTemporaryFile) {
  TempDir dir;
  struct Case {
    size_t size;
    Reports want;
  };
  // For 131082 bytes the chunks of 65536 give reports after 65536, 131072 and 131082 bytes, about
  // 49.996%, 99.992% and 100%; an empty file gives no report, 1000 bytes give one.
  const Case cases[] = {
      {0, {}},
      {1000, {{"copy", 100}}},
      {65536 * 2 + 10, {{"copy", 65536.0 / 131082 * 100}, {"copy", 131072.0 / 131082 * 100}, {"copy", 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::path src = dir.path() / "src", dst = dir.path() / "dst";
    WriteBytes(src, c.size);
    // A 7-byte file already at the destination must be replaced by the copy.
    WriteBytes(dst, 7);  // replaced
    Reports got;
    ASSERT_FALSE(CopyFileWithProgress(src, dst, Recorder(got)));
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first);
      EXPECT_DOUBLE_EQ(got[i].second, c.want[i].second);
    }
    EXPECT_EQ(fs::file_size(dst), c.size);
    // The copy is made executable by its owner.
    EXPECT_TRUE((fs::status(dst).permissions() & fs::perms::owner_exec) != fs::perms::none);
    // The copy is written to dst plus ".new" first; none may remain.
    EXPECT_FALSE(fs::exists(dst.string() + ".new"));
  }

  // A source that cannot be read and a destination folder that does not exist: nothing is left behind.
  fs::path bad_dst = dir.path() / "missing" / "dst";
  // A missing source fails without leaving dst2.new.
  EXPECT_TRUE(CopyFileWithProgress(dir.path() / "none", dir.path() / "dst2", nullptr));
  EXPECT_FALSE(fs::exists(dir.path() / "dst2.new"));
  // A destination folder that does not exist is an error too.
  EXPECT_TRUE(CopyFileWithProgress(dir.path() / "src", bad_dst, nullptr));
  // Reading a folder fails after the temporary copy was made; it goes again.
  base::Error err = CopyFileWithProgress(dir.path().string(), (dir.path() / "dst3").string(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(dir.path() / "dst3.new"));
  EXPECT_FALSE(fs::exists(dir.path() / "dst3"));
}

TEST(SelfInstall, CopiesTheRunningExecutable) {
  TempHome home;
  Reports got;
  core::config::AppConfig cfg;
  cfg.ProductName = "brenvoapp";
  // Installs the test binary itself into the TempHome's APPDATA.
  auto installed = SelfInstall(Recorder(got), cfg);
  ASSERT_TRUE(installed) << installed.error().message();
  fs::path exe = *platform::ExecutablePath();
  // The path is APPDATA/product/name, with any "-dev" suffix dropped from the name.
  EXPECT_EQ(*installed, home.appdata() + "/brenvoapp/" + InstalledExeName(exe.filename().string()));
  EXPECT_EQ(fs::file_size(*installed), fs::file_size(exe));
  // At least three reports: the first is 0, the last is 100, and none decreases.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front(), (std::pair<std::string, double>{"copy", 0}));
  EXPECT_EQ(got.back(), (std::pair<std::string, double>{"copy", 100}));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].second, got[i].second);

  // An install folder that cannot be made.
  std::ofstream(home.appdata() + "/blocked") << "file";
  // "blocked" already exists as a file, so the install folder cannot be made and the error is
  // prefixed "mkdir install dir: ".
  cfg.ProductName = "blocked";
  auto blocked = SelfInstall(nullptr, cfg);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), testing::StartsWith("mkdir install dir: "));
}

TEST(DesktopExecLine, QuotesAndEscapes) {
  // A plain path stays bare; spaces, quotes or shell characters make it double-quoted, and $,
  // backtick, double quote and backslash get a backslash that is itself doubled by the desktop
  // string escaping; % becomes %% without quoting.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/opt/app/brenvoapp"}, "/opt/app/brenvoapp"},
      {{"/home/a b/app", "--uninstall"}, "\"/home/a b/app\" --uninstall"},
      {{"/x/it's"}, "\"/x/it's\""},
      {{"/x/$HOME`id`\"q\""}, "\"/x/\\\\$HOME\\\\`id\\\\`\\\\\"q\\\\\"\""},
      {{"/x/back\\slash"}, "\"/x/back\\\\\\\\slash\""},
      {{"/x/100%"}, "/x/100%%"},
      {{"/x/a&b;(c)"}, "\"/x/a&b;(c)\""},
  };
  for (const auto& [argv, want] : cases) {
    auto line = DesktopExecLine(argv);
    ASSERT_TRUE(line) << argv[0];
    EXPECT_EQ(*line, want) << argv[0];
  }
  // A line break cannot be expressed in an Exec line, so it yields an error.
  EXPECT_FALSE(DesktopExecLine({"/x/line\nbreak"}));
  // A leading space becomes \s, a backslash is doubled, tab and line feed become \t and \n.
  EXPECT_EQ(EscapeDesktopString(" a\\b\tc\n"), "\\sa\\\\b\\tc\\n");
}

class Registration : public testing::Test {
 protected:
  // Dereferenced without a check, so the current user's registry must be available.
  platform::UserRegistry Registry() { return *platform::UserRegistry::ForCurrentUser(); }
  std::string Text(const std::string& name) {
    auto v = Registry().GetString(UninstallKey("brenvoapp"), name);
    // A value that cannot be read shows as "<message>", so a failed comparison prints the reason.
    return v ? *v : "<" + v.error().message() + ">";
  }
  uint64_t Number(const std::string& name) {
    auto v = Registry().GetValue(UninstallKey("brenvoapp"), name);
    // A value that cannot be read counts as 0.
    return v ? v->number : 0;
  }
  TempHome home_;
};

TEST_F(Registration, EveryValueAndTheLauncher) {
  // A folder with awkward characters, holding 3000 + 2000 bytes.
  fs::path dir = home_.appdata() + "/it's a \"dir\" $x `y` & (z)";
  fs::create_directories(dir / "sub");
  WriteBytes(dir / "brenvoapp", 3000);
  WriteBytes(dir / "sub" / "f", 2000);
  std::string exe = (dir / "brenvoapp").string();
  ASSERT_FALSE(RegisterUninstall("brenvoapp", "1.1.0.75", dir.string(), exe));

  EXPECT_EQ(Text("DisplayName"), "brenvoapp");
  EXPECT_EQ(Text("DisplayVersion"), "1.1.0.75");
  EXPECT_EQ(Text("Publisher"), "brenvoapp");
  EXPECT_EQ(Text("InstallLocation"), dir.string());
  EXPECT_EQ(Text("DisplayIcon"), exe + ",0");
  // The executable is quoted here, and the quiet variant adds --silent.
  EXPECT_EQ(Text("UninstallString"), "\"" + exe + "\" --uninstall");
  EXPECT_EQ(Text("QuietUninstallString"), "\"" + exe + "\" --uninstall --silent");
  EXPECT_EQ(Number("NoModify"), 1u);
  EXPECT_EQ(Number("NoRepair"), 1u);
  // Eight digits starting with 20.
  EXPECT_TRUE(std::regex_match(Text("InstallDate"), std::regex("20[0-9]{6}")));
  EXPECT_EQ(Number("EstimatedSize"), 4u);  // 5000 / 1024

  // The launcher entry lives under XDG_DATA_HOME/applications.
  auto entry = ApplicationsEntryPath("brenvoapp");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, home_.dir() + "/data/applications/brenvoapp.desktop");
  std::string text = ReadFile(*entry);
  EXPECT_THAT(text, testing::HasSubstr("[Desktop Action uninstall]\n"));
  EXPECT_THAT(text, testing::HasSubstr("\" --uninstall\n"));
  // "" means valid, or that the validator is not installed.
  EXPECT_EQ(Validate(*entry), "");

  // The second registration keeps the first date, refreshes version and size.
  ASSERT_FALSE(Registry().SetString(UninstallKey("brenvoapp"), "InstallDate", "20200101"));
  WriteBytes(dir / "sub" / "g", 10240);
  ASSERT_FALSE(RegisterUninstall("brenvoapp", "1.1.0.76", dir.string(), exe));
  // A stored non-empty date survives registering again.
  EXPECT_EQ(Text("InstallDate"), "20200101");
  EXPECT_EQ(Text("DisplayVersion"), "1.1.0.76");
  // 3000 + 2000 + 10240 = 15240 bytes, and 15240 / 1024 = 14 after truncation.
  EXPECT_EQ(Number("EstimatedSize"), 14u);
  // An empty date is written again; no version leaves DisplayVersion as it was.
  ASSERT_FALSE(Registry().SetString(UninstallKey("brenvoapp"), "InstallDate", ""));
  ASSERT_FALSE(RegisterUninstall("brenvoapp", "", dir.string(), exe));
  // An empty stored date is replaced.
  EXPECT_NE(Text("InstallDate"), "");
  // An empty version leaves DisplayVersion as it was.
  EXPECT_EQ(Text("DisplayVersion"), "1.1.0.76");

  // Any one of product, folder or executable left empty is refused with the same message.
  EXPECT_EQ(RegisterUninstall("", "1", dir.string(), exe).message(), "productName, installDir, exePath are required");
  EXPECT_EQ(RegisterUninstall("p", "1", "", exe).message(), "productName, installDir, exePath are required");
  EXPECT_EQ(RegisterUninstall("p", "1", dir.string(), "").message(), "productName, installDir, exePath are required");

  // A folder that cannot be walked leaves EstimatedSize out.
  ASSERT_FALSE(RegisterUninstall("other", "1", home_.dir() + "/none", exe));
  EXPECT_FALSE(Registry().GetValue(UninstallKey("other"), "EstimatedSize"));

  ASSERT_FALSE(UnregisterUninstall("brenvoapp"));
  EXPECT_FALSE(fs::exists(*entry));
  EXPECT_FALSE(Registry().GetValue(UninstallKey("brenvoapp"), "DisplayName"));
  // Unregistering twice is not an error.
  EXPECT_FALSE(UnregisterUninstall("brenvoapp"));  // gone already: no error
}

TEST_F(Registration, DesktopShortcut) {
  fs::path dir = home_.appdata() + "/o'neil & \"co\" $HOME";
  fs::create_directories(dir);
  std::string exe = (dir / "brenvoapp").string();
  // The shortcut goes to HOME/Desktop.
  ASSERT_FALSE(CreateDesktopShortcut("brenvoapp", exe));
  fs::path link = home_.dir() + "/home/Desktop/brenvoapp.desktop";
  ASSERT_TRUE(fs::exists(link)) << link;
  std::string text = ReadFile(link);
  // The path has spaces, so Exec starts with a quote; only the part before the first double quote
  // is compared, since after it the escaping differs from the raw path.
  EXPECT_THAT(text, testing::HasSubstr("\nExec=\"" + dir.string().substr(0, dir.string().find('"')) ));
  // Path= holds the raw folder, unquoted.
  EXPECT_THAT(text, testing::HasSubstr("\nPath=" + dir.string() + "\n"));
  EXPECT_TRUE((fs::status(link).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(Validate(link), "");
  // Replaced on the next call.
  ASSERT_FALSE(CreateDesktopShortcut("brenvoapp", "/opt/other/brenvoapp"));
  // A later call overwrites the shortcut, and a plain path appears unquoted.
  EXPECT_THAT(ReadFile(link), testing::HasSubstr("\nExec=/opt/other/brenvoapp\n"));
}

}  // namespace
