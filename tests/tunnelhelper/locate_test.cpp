/*
 * Tests how the tunnel helper is vetted and found. CheckHelper must refuse a missing path, a
 * directory, a file without file capabilities and one the user cannot execute, and must tell
 * usable capability sets from unusable ones. FindHelper's failure must name the places it
 * searched, in order. Each Locate test gets a fresh mkdtemp directory holding an executable dummy
 * named kHelperName, removed again in TearDown. Tests that need no installed helper skip when one
 * is found, and the capability tests skip without root and setcap.
 */
#include "tunnelhelper/locate.h"

#include "tunnelhelper/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tunnelhelper {
namespace {

namespace fs = std::filesystem;

class Locate : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brenvo-locate-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/" + kHelperName;
    std::ofstream(file_) << "#!/bin/true\n";
    // Owner-only read, write and execute permission, with no capabilities yet, so the first
    // refusal hit is the missing capabilities.
    fs::permissions(file_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static bool CanSetCaps() { return ::geteuid() == 0 && std::system("command -v setcap >/dev/null") == 0; }
  std::string dir_, file_;
};

TEST_F(Locate, RefusesWhatCannotBeAHelper) {
  EXPECT_NE(CheckHelper(dir_ + "/missing").message().find("no such file"), std::string::npos);
  EXPECT_EQ(CheckHelper(dir_).message(), dir_ + " is not a regular file");
  EXPECT_EQ(CheckHelper(file_).message(), file_ + " holds no file capabilities");
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
  if (::geteuid() != 0) {
    EXPECT_EQ(CheckHelper(file_).message(), file_ + " is not executable by this user");
  }
}

TEST_F(Locate, ReadsTheFileCapabilities) {
  if (!CanSetCaps()) GTEST_SKIP() << "needs root and setcap (libcap2-bin)";
  struct Case {
    const char* caps;
    bool usable;
  } cases[] = {
      {"cap_net_admin,cap_net_raw+ep", true},
      {"cap_net_admin,cap_net_raw,cap_sys_admin+ep", true},
      {"cap_net_admin+ep", false},
      {"cap_net_admin,cap_net_raw+p", false},
      {"cap_net_raw+ep", false},
      {"cap_net_admin,cap_net_raw+i", false},
  };
  for (const auto& c : cases) {
    // Each setcap replaces the file's previous set, so every case is judged on its own
    // capabilities, not on what earlier cases added.
    ASSERT_EQ(std::system(("setcap " + std::string(c.caps) + " " + file_).c_str()), 0) << c.caps;
    base::Error err = CheckHelper(file_);
    // A falsy error means success, so !err must equal the case's usability. Every refusal names
    // the exact set required.
    EXPECT_EQ(!err, c.usable) << c.caps << ": " << err.message();
    if (!c.usable) {
      EXPECT_EQ(err.message(), file_ + " lacks the file capabilities cap_net_admin,cap_net_raw+ep") << c.caps;
    }
  }
}

TEST(FindHelper, NamesEveryPlaceLookedAt) {
  auto r = FindHelper();
  if (r) GTEST_SKIP() << "a usable helper is installed at " << *r;
  EXPECT_NE(r.error().message().find("no usable tunnel helper: "), std::string::npos);
  // Beside the program, the package's place, the administrator's place: in this order.
  const std::string& why = r.error().message();
  // The positions in the message prove the search order, with the package path named before the
  // administrator's.
  size_t package = why.find(PackageHelperPath()), system = why.find(SystemHelperPath());
  ASSERT_NE(package, std::string::npos) << why;
  ASSERT_NE(system, std::string::npos) << why;
  EXPECT_LT(package, system) << why;
}

// Without a usable helper the runner and the core stand-in answer with the privilege messages the
// in-process parts give.
TEST(WithoutAHelper, RunnerAndCoreAnswerThePrivilegeMessages) {
  if (FindHelper()) GTEST_SKIP() << "a usable helper is installed";
  // With no helper, the runner refuses to start, and Stop reports false because nothing is
  // running.
  HelperRunner runner("[Interface]\n", "brenvoapp-tunnel");
  EXPECT_EQ(runner.Start().message(), "administrator privileges required");
  EXPECT_FALSE(runner.IsRunning());
  EXPECT_FALSE(runner.Stop());
  HelperProxyCore core;
  EXPECT_EQ(core.ParseAndApply("{}").message(), "administrator privileges required to start tunnel");
  core.Shutdown();
}

}  // namespace
}  // namespace tunnelhelper
