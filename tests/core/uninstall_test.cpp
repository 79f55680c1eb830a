/*
 * Runs the shell script that core::UninstallScript writes, under /bin/sh, while a copy of
 * /bin/sleep runs from the install folder, and checks that the install folder goes but its parent
 * stays. It also checks that core::launchUninstallScript refuses product names that are not a
 * plain folder name.
 */
#include "core/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::TempDir;
using testing_support::TempHome;

TEST(UninstallScript, WaitsForTheProgramThenDeletesTheFolder) {
  TempDir root;
  // Quotes, $, backticks, &, parentheses, ; and a backslash in every path make the test fail if
  // the script leaves any path unquoted for the shell.
  const std::string odd = "it's \"odd\" $HOME `id` & (x) ; y\\z";
  fs::path dest = root.path() / ("roaming " + odd) / "brenvoapp";
  fs::path temp = root.path() / ("awg-uninstall-" + odd);
  fs::create_directories(dest / "logs");
  fs::create_directories(temp);
  fs::copy_file("/bin/sleep", dest / "brenvoapp");
  std::ofstream(dest / "userdata.json") << "{}";
  std::ofstream(dest / "logs" / "logs-1.txt") << "x";
  fs::path script = temp / "uninstall.sh";
  std::ofstream(script) << core::UninstallScript(dest, temp, script);

  ChildProcess running({(dest / "brenvoapp").string(), "1.5"});
  std::this_thread::sleep_for(200ms);
  ChildProcess sh({"/bin/sh", script.string()});
  // Wait gives no exit status while the script still runs at 800 ms. The program runs 1.5 s, so
  // the script must still be waiting and the user data must still be there.
  EXPECT_FALSE(sh.Wait(800ms).has_value()) << "the script did not wait for the running program";
  EXPECT_TRUE(fs::exists(dest / "userdata.json"));
  ASSERT_EQ(running.Wait(5s), 0);
  ASSERT_EQ(sh.Wait(10s), 0) << sh.Stderr();
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(fs::exists(dest.parent_path()));
  // The temporary folder may vanish only after the script has exited, so it is polled for up to 80
  // × 100 ms = 8 s.
  for (int i = 0; i < 80 && fs::exists(temp); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(temp));
}

TEST(LaunchUninstallScript, RefusesWhatIsNotAnInstallFolder) {
  TempHome home;
  // Empty names, dot names and names holding a slash each get an error, and afterwards the
  // application-data folder must still exist.
  for (const char* product : {"", ".", "..", "a/b", "../x"}) {
    SCOPED_TRACE(product);
    base::Error err = core::launchUninstallScript(product);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), testing::HasSubstr("refusing to remove"));
  }
  EXPECT_TRUE(fs::exists(home.appdata()));
}

}  // namespace
