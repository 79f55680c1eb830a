// The program and the tunnel helper copied into a folder of their own, the helper with its file
// capabilities, for running the program as an ordinary user (nobody) in a namespace bed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "netns/netns_util.h"

namespace helpertest {

inline constexpr uid_t kUser = 65534;
inline const std::string kAsUser = "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all";

// Why these tests cannot run here, or empty.
inline std::string SkipReason() {
  if (netns::Run("command -v setpriv && command -v setcap").code != 0) return "needs setpriv and setcap (libcap2-bin)";
  return "";
}

class HelperCopy {
 public:
  // A folder on the root file system (file capabilities apply there), readable by everyone, with
  // awg_driver, the helper holding cap_net_admin,cap_net_raw+ep, and a TUN device node open to all.
  HelperCopy() {
    char tmpl[] = "/tmp/brenvo-helper-test-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    namespace fs = std::filesystem;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    fs::copy_file(AWG_DRIVER, driver());
    fs::copy_file(HELPER_PATH, helper());
    // Desktop systems let everyone open /dev/net/tun (0666, set by udev); where it is root's only,
    // the program's mount namespace gets this node instead (see Wrapper).
    ok_ = Grant(true) && netns::Run("mknod -m 666 " + dir_ + "/tun c 10 200").code == 0;
  }
  ~HelperCopy() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  bool Grant(bool on) {
    return netns::Run(on ? "setcap cap_net_admin,cap_net_raw+ep " + helper() : "setcap -r " + helper()).code == 0;
  }
  std::string driver() const { return dir_ + "/awg_driver"; }
  std::string helper() const { return dir_ + "/brenvo-tunnel-helper"; }
  const std::string& dir() const { return dir_; }
  // What runs the program as nobody without capabilities; `ip netns exec` gives it a mount
  // namespace of its own (slave to the machine's), where the TUN node is bound.
  std::string Wrapper() const { return "sh -c 'mount --bind " + dir_ + "/tun /dev/net/tun && exec \"$@\"' sh " + kAsUser; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace helpertest
