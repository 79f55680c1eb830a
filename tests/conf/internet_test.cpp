// The Internet-connection test that endpoint resolution consults, in a network namespace of its own.
#include "platform/internet.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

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
    expect(true, "IPv4 default route");
    run("ip link set brv-b down");  // no carrier on brv-a: the route stays, the link is not running
    expect(false, "default route without carrier");
    run("ip link set brv-b up && ip route del default && ip route add unreachable default");
    expect(false, "unreachable default route");
    run("ip route del unreachable default && ip -6 addr add fd77::2/64 dev brv-a nodad && "
        "ip -6 route add default via fd77::1 dev brv-a");
    expect(true, "IPv6 default route");
    run("ip link del brv-a");
    expect(false, "interface gone");
  }).join();
  EXPECT_EQ(failure, "");
}

}  // namespace
