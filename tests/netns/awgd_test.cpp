// awgd as a process: its UAPI socket, the wg tool against it, start-up errors, background mode,
// shutdown on a signal and exit when its interface is removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "netns/netns_util.h"

namespace netns {
namespace {

// Starts `ip netns exec NS awgd ARGS...` with output to `log`; answers the process id.
pid_t SpawnAwgd(const std::string& ns, const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<std::string> all = {"ip", "netns", "exec", ns, AWGD_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("LOG_LEVEL", "verbose", 1);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for the process to end; answers its exit code, or -1 on timeout (the process is killed).
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

bool WaitForPath(const std::string& path, bool present, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Awgd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(Awgd, ServesWgAndShutsDownOnSignal) {
  Bed bed("p");
  ASSERT_TRUE(bed.up());
  std::string ifname = bed.ifname('a');
  std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  std::string log = bed.state_dir() + "/awgd.log";
  pid_t pid = SpawnAwgd(bed.ns('a'), {"--foreground", ifname}, log);
  ASSERT_TRUE(WaitForPath(sock, true)) << ReadFile(log);

  struct stat st{};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The stock wg opens an empty connection before each request; both requests must work.
  auto set = bed.InNs('a', "sh -c 'wg genkey > " + bed.state_dir() + "/k && wg set " + ifname + " private-key " +
                               bed.state_dir() + "/k listen-port 51555 peer " +
                               "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE= allowed-ips 10.9.0.0/16 endpoint 10.200.0.2:51000'");
  ASSERT_EQ(set.code, 0) << set.output << ReadFile(log);
  auto show = bed.InNs('a', "wg show " + ifname);
  ASSERT_EQ(show.code, 0) << show.output;
  EXPECT_NE(show.output.find("listening port: 51555"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("allowed ips: 10.9.0.0/16"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("endpoint: 10.200.0.2:51000"), std::string::npos) << show.output;
  EXPECT_NE(ReadFile(log).find("UAPI: Adding allowedip 10.9.0.0/16"), std::string::npos);

  // A second daemon on the same interface fails with one line and leaves the first alone.
  auto second = bed.InNs('a', std::string(AWGD_PATH) + " --foreground " + ifname);
  EXPECT_NE(second.code, 0);
  EXPECT_NE(second.output.find("awgd: "), std::string::npos) << second.output;
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(bed.InNs('a', "wg show " + ifname).code, 0);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(5)), 0) << ReadFile(log);
  EXPECT_TRUE(WaitForPath(sock, false, std::chrono::milliseconds(100)));
  EXPECT_NE(bed.InNs('a', "ip link show " + ifname).code, 0) << "the interface outlived awgd";
}

TEST_F(Awgd, ExitsWhenItsInterfaceIsRemoved) {
  Bed bed("r");
  ASSERT_TRUE(bed.up());
  std::string ifname = bed.ifname('a');
  std::string log = bed.state_dir() + "/awgd.log";
  pid_t pid = SpawnAwgd(bed.ns('a'), {"--foreground", ifname}, log);
  ASSERT_TRUE(WaitForPath("/var/run/wireguard/" + ifname + ".sock", true)) << ReadFile(log);
  ASSERT_EQ(bed.InNs('a', "ip link del " + ifname).code, 0);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(5)), 1) << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("awgd: the TUN device " + ifname + " went away"), std::string::npos) << ReadFile(log);
  EXPECT_TRUE(WaitForPath("/var/run/wireguard/" + ifname + ".sock", false, std::chrono::milliseconds(100)));
}

TEST_F(Awgd, StartupErrorsAreOneLine) {
  struct Case {
    std::string args;
    std::string expect;
  } cases[] = {
      {"", "usage: awgd"},
      {"--foreground waytoolonginterfacename", "invalid interface name"},
      {"--bogus x", "unknown option"},
      {"a b", "more than one interface name"},
  };
  for (const auto& c : cases) {
    auto r = netns::Run(std::string(AWGD_PATH) + " " + c.args);
    EXPECT_NE(r.code, 0) << c.args;
    EXPECT_NE(r.output.find(c.expect), std::string::npos) << c.args << ": " << r.output;
  }
}

TEST_F(Awgd, BackgroundModeReturnsOnceReady) {
  Bed bed("q");
  ASSERT_TRUE(bed.up());
  std::string ifname = bed.ifname('a');
  std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  auto r = bed.InNs('a', std::string("env LOG_LEVEL=silent ") + AWGD_PATH + " " + ifname);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(std::filesystem::exists(sock)) << "socket missing when the parent returned";
  // Find the daemon (the process whose command line is exactly awgd IFNAME) and stop it.
  pid_t daemon = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmd = ReadFile(e.path().string() + "/cmdline");
    if (cmd == std::string(AWGD_PATH) + '\0' + ifname + '\0') daemon = std::stoi(e.path().filename().string());
  }
  ASSERT_NE(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_TRUE(WaitForPath(sock, false));
}

}  // namespace
}  // namespace netns
