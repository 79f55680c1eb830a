// The Internet-connection test that endpoint resolution consults, in a network namespace of its own.
#include "platform/internet.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Whether the kernel reports `name` running (carrier) in the calling thread's namespace.
bool LinkRunning(const char* name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  bool running = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_RUNNING);
  close(fd);
  return running;
}

TEST(InternetTest, FollowsTheDefaultRouteOfTheThreadsNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string failure;
  // A thread of its own enters a new namespace; the rest of the process stays where it was. The
  // commands it runs inherit that namespace.
  std::thread([&failure] {
    if (unshare(CLONE_NEWNET) != 0) {
      failure = "unshare failed";
      return;
    }
    auto run = [](const char* cmd) { return std::system(cmd) == 0; };
    auto expect = [&failure](bool want, const char* step) {
      if (platform::HasInternetConnection() != want && failure.empty())
        failure = std::string(step) + ": expected " + (want ? "true" : "false");
    };
    // A carrier change reaches the link's flags some time after the command that caused it (later
    // under load): wait until the kernel reports it before checking.
    auto await_running = [&failure](bool want, const char* step) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (LinkRunning("brv-a") != want) {
        if (std::chrono::steady_clock::now() > until) {
          if (failure.empty()) failure = std::string(step) + ": the kernel never reported the carrier change";
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    expect(false, "empty namespace");
    if (!run("ip link set lo up && ip link add brv-a type veth peer name brv-b && ip link set brv-a up && "
             "ip link set brv-b up && ip addr add 10.77.0.2/24 dev brv-a")) {
      failure = "could not set up the veth pair";
      return;
    }
    expect(false, "addresses but no default route");
    run("ip route add 10.0.0.0/8 via 10.77.0.1");
    expect(false, "a route that is not the default");
    run("ip route add default via 10.77.0.1");
    await_running(true, "IPv4 default route");
    expect(true, "IPv4 default route");
    run("ip link set brv-b down");  // no carrier on brv-a: the route stays, the link is not running
    await_running(false, "default route without carrier");
    expect(false, "default route without carrier");
    run("ip link set brv-b up && ip route del default && ip route add unreachable default");
    expect(false, "unreachable default route");
    run("ip route del unreachable default && ip -6 addr add fd77::2/64 dev brv-a nodad && "
        "ip -6 route add default via fd77::1 dev brv-a");
    await_running(true, "IPv6 default route");
    expect(true, "IPv6 default route");
    run("ip link del brv-a");
    expect(false, "interface gone");
  }).join();
  EXPECT_EQ(failure, "");
}

}  // namespace
