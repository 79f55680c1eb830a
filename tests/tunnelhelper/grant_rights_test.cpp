// scripts/grant-tunnel-rights as root: in place, and installing a build's helper at a system
// location of the test's own with a group of the test's own.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "netns/netns_util.h"
#include "tunnelhelper/locate.h"

namespace {

namespace fs = std::filesystem;

class GrantRights : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails where root or the capability tools are missing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (setcap, chown, groupadd)";
    if (netns::Run("command -v setcap && command -v getcap && command -v setpriv").code != 0) GTEST_SKIP() << "needs libcap2-bin";
    char tmpl[] = "/tmp/brenvo-grant-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Mode 0711: other users may pass through the folder, which the setpriv checks as user 65534
    // need in order to reach the target, but may not list it.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  }
  void TearDown() override {
    if (!group_.empty()) netns::Run("groupdel " + group_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  netns::CmdResult Grant(const std::string& env, const std::string& args = "") {
    // PROJECT_DIR is a string literal joined with the script path; env sets the given variables
    // for the script alone.
    return netns::Run("env " + env + " " + PROJECT_DIR "/scripts/grant-tunnel-rights " + args);
  }
  std::string dir_, group_;
};

TEST_F(GrantRights, SetsTheCapabilitiesOnAGivenFileInPlace) {
  std::string helper = dir_ + "/brenvo-tunnel-helper";
  fs::copy_file(HELPER_PATH, helper);
  // The fresh copy holds no capabilities, so CheckHelper answers an error.
  EXPECT_FALSE(!tunnelhelper::CheckHelper(helper));
  auto r = Grant("", helper);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(tunnelhelper::CheckHelper(helper).message(), "");
  EXPECT_NE(netns::Run("getcap " + helper).output.find("cap_net_admin,cap_net_raw=ep"), std::string::npos);
  // A path that does not exist makes the script exit non-zero.
  EXPECT_NE(Grant("", dir_ + "/missing").code, 0);
}

TEST_F(GrantRights, InstallsTheBuiltHelperForTheGroupOnly) {
  std::string build = dir_ + "/build";
  fs::create_directories(build + "/products/brenvoapp");
  fs::copy_file(HELPER_PATH, build + "/products/brenvoapp/brenvo-tunnel-helper");
  // The pid keeps the group name unique per run; TearDown deletes the group once it is set here.
  group_ = "brvt" + std::to_string(::getpid());
  std::string target = dir_ + "/libexec/brenvo/brenvo-tunnel-helper";
  std::string env = "BRENVO_BUILD_DIR=" + build + " BRENVO_TUNNEL_GROUP=" + group_ + " BRENVO_TUNNEL_HELPER_TARGET=" + target;
  for (int round = 0; round < 2; ++round) {  // a second run replaces the first copy
    auto r = Grant(env);
    ASSERT_EQ(r.code, 0) << r.output;
  }
  group* g = ::getgrnam(group_.c_str());
  ASSERT_NE(g, nullptr) << "the group is made when missing";
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, g->gr_gid);
  // Masking with 07777 includes the setuid, setgid and sticky bits, so exactly 0750 means none of
  // them is set.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(tunnelhelper::CheckHelper(target).message(), "");
  // Exactly one entry in the target folder: the installed helper.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(target).parent_path()), fs::directory_iterator()), 1)
      << "no temporary copy stays behind";
  // A member of the group may run it, anybody else may not.
  std::string gid = std::to_string(g->gr_gid);
  EXPECT_EQ(netns::Run("setpriv --reuid=65534 --regid=65534 --groups=" + gid + " test -x " + target).code, 0);
  // With its supplementary groups cleared, user 65534 is neither owner nor group member, so the
  // execute test fails.
  EXPECT_NE(netns::Run("setpriv --reuid=65534 --regid=65534 --clear-groups test -x " + target).code, 0);
}

}  // namespace
