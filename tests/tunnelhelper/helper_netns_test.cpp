// The program as an ordinary user: awg_driver runs as nobody without any capability in the client
// namespace of the AWG bed, and its tunnel comes up in a copy of the tunnel helper that holds
// cap_net_admin,cap_net_raw as file capabilities.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/socket.h>

#include "awg/awg_netns_bed.h"
#include "tunnelhelper/helper_copy.h"
#include "tunnelhelper/protocol.h"

namespace netns {
namespace {

using namespace awgbed;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using helpertest::kAsUser;
using helpertest::kUser;
constexpr uid_t kOtherUser = 65533;

// A line of /proc/PID/status ("CapEff:\t0000000000003000" -> "0000000000003000").
std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    size_t v = line.find_first_not_of(" \t", field.size() + 1);
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

// The helper processes started by `parent`.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  std::istringstream in(netns::Run("pgrep -P " + std::to_string(parent)).output);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

class HelperNetns : public AwgManagerNetns {
 protected:
  void SetUp() override {
    AwgManagerNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto why = helpertest::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    copy_ = std::make_unique<helpertest::HelperCopy>();
    ASSERT_TRUE(copy_->ok());
    bin_ = copy_->dir();
    // The state the tunnel keeps belongs to the user the program runs as.
    for (const char* d : {"/data", "/journal", "/uapi"}) fs::create_directories(dir_ + d);
    netns::Run("chmod 755 " + bed_->state_dir() + " && chown -R 65534:65534 " + dir_ + " " + etc_);
    log_ = dir_ + "/program.log";
  }
  void TearDown() override {
    AwgManagerNetns::TearDown();
    copy_.reset();
  }
  void GrantHelper(bool on) { ASSERT_TRUE(copy_->Grant(on)); }
  Driver& StartUserDriver() { return StartDriver(copy_->Wrapper(), copy_->driver(), log_); }
  std::string ProgramLog() { return netns::Run("cat " + log_ + " " + dir_ + "/data/log.bin 2>/dev/null | strings -n 3").output; }
  // Connects the user's program through the helper and checks that a ping crosses the tunnel;
  // answers the program's and the helper's process ids (-1 for a helper that is not there).
  std::pair<pid_t, pid_t> ConnectThroughHelper(Driver& d) {
    pid_t driver = static_cast<pid_t>(std::stoi(d.Call("pid")));
    EXPECT_EQ(d.Call("connect " + Config({})), "ok") << ProgramLog();
    EXPECT_TRUE(Ping("10.202.0.1"));
    return {driver, Helper(driver)};
  }
  pid_t Helper(pid_t driver) {
    // The driver runs under `ip netns exec`, which execs: the driver's pid is the one we started.
    auto kids = Children(driver);
    return kids.size() == 1 ? kids[0] : -1;
  }

  std::unique_ptr<helpertest::HelperCopy> copy_;
  std::string bin_, log_;
};

TEST_F(HelperNetns, AnOrdinaryUserBringsATunnelUpThroughTheHelperAndDisconnectRestoresEverything) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string before = Snapshot();
  Driver& d = StartUserDriver();
  ASSERT_TRUE(d.ready());
  pid_t driver = static_cast<pid_t>(std::stoi(d.Call("pid")));
  EXPECT_EQ(StatusField(driver, "Uid").substr(0, 5), "65534");
  EXPECT_EQ(StatusField(driver, "CapEff"), "0000000000000000");

  ASSERT_EQ(d.Call("connect " + Config({})), "ok") << ProgramLog();
  EXPECT_EQ(d.Call("status"), "connected");
  ASSERT_TRUE(Ping("10.202.0.1", 3)) << Routes("-4") << ProgramLog();
  EXPECT_TRUE(Ping("fd22::1"));
  auto t = TcpTransfer(bed_->ns('a'), bed_->ns('b'), "10.202.0.1", 5202, 30 * 1000 * 1000);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.sent_digest, t.received_digest);

  // The same index as the TUN interface the helper made, and the same log lines as in the process.
  std::string links = KernelTunLinks();
  ASSERT_FALSE(links.empty());
  EXPECT_EQ(d.Call("ifindex"), links.substr(0, links.find(':')));
  EXPECT_NE(bed_->InNs('a', "ip -d link show type tun").output.find("alias " + product_ + "-tunnel"), std::string::npos);
  std::string log = ProgramLog();
  for (const char* line : {"Watching network interfaces", "Creating Wintun interface", "Bringing peers up", "Startup complete"})
    EXPECT_NE(log.find("[" + product_ + "-tunnel] " + line), std::string::npos) << line << "\n" << log;
  EXPECT_NE(log.find("[awg] tunnel connected name=" + product_ + "-tunnel ifindex="), std::string::npos) << log;

  // The helper: the user's uid, only the two capabilities, nothing to pass on, no new privileges.
  pid_t helper = Helper(driver);
  ASSERT_GT(helper, 0);
  EXPECT_EQ(StatusField(helper, "Uid").substr(0, 5), "65534");
  EXPECT_EQ(StatusField(helper, "CapEff"), "0000000000003000");
  EXPECT_EQ(StatusField(helper, "CapPrm"), "0000000000003000");
  EXPECT_EQ(StatusField(helper, "CapInh"), "0000000000000000");
  EXPECT_EQ(StatusField(helper, "CapAmb"), "0000000000000000");
  EXPECT_EQ(StatusField(helper, "NoNewPrivs"), "1");

  ASSERT_EQ(d.Call("disconnect"), "ok");
  EXPECT_EQ(d.Call("status"), "disconnected");
  EXPECT_EQ(d.Call("ifindex"), "0");
  EXPECT_EQ(Snapshot(), before);
  for (int i = 0; i < 50 && Helper(driver) > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Helper(driver), -1) << "the helper ends with its tunnel";
}

TEST_F(HelperNetns, AKilledProgramsTunnelIsUndoneWithinTwoSeconds) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string before = Snapshot();
  Driver& d = StartUserDriver();
  ASSERT_GT(ConnectThroughHelper(d).second, 0);
  auto killed = std::chrono::steady_clock::now();
  d.Kill9();
  std::string now;
  while (std::chrono::steady_clock::now() - killed < 2s && (now = Snapshot()) != before) std::this_thread::sleep_for(50ms);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  RecordProperty("restored_after_ms", static_cast<int>(took.count()));
  EXPECT_EQ(Snapshot(), before) << "after " << took.count() << " ms";
  EXPECT_EQ(KernelTunLinks(), "");
}

// Program and helper killed at once (no one left to restore): the program's next start undoes
// the tunnel's changes through a new helper before it answers.
TEST_F(HelperNetns, WhatAKilledProgramAndHelperLeftIsUndoneAtTheNextStart) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string before = Snapshot();
  Driver& d = StartUserDriver();
  auto [driver, helper] = ConnectThroughHelper(d);
  ASSERT_GT(helper, 0);
  // Stopped first, the program cannot start a helper to restore after the killed one.
  ASSERT_EQ(::kill(driver, SIGSTOP), 0);
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  d.Kill9();
  std::this_thread::sleep_for(300ms);
  ASSERT_NE(Snapshot(), before) << "the killed tunnel's changes are still there";

  StartUserDriver();
  EXPECT_EQ(Snapshot(), before) << ProgramLog();
  EXPECT_EQ(KernelTunLinks(), "");
  std::string log = ProgramLog();
  EXPECT_NE(log.find("Restoring the network after an unclean tunnel stop"), std::string::npos) << log;
}

TEST_F(HelperNetns, AKilledHelperIsCleanedUpAfterByANewOne) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string before = Snapshot();
  Driver& d = StartUserDriver();
  auto [driver, helper] = ConnectThroughHelper(d);
  ASSERT_GT(helper, 0);
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  // The program sees its tunnel end, and a new helper undoes from the journal what the killed one left.
  std::string status;
  for (int i = 0; i < 100 && (status = d.Call("status")) != "disconnected"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status, "disconnected");
  EXPECT_EQ(d.Call("ifindex"), "0");
  std::string now;
  for (int i = 0; i < 100 && (now = Snapshot()) != before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(now, before) << ProgramLog();
  std::string log = ProgramLog();
  EXPECT_NE(log.find("Warning: the tunnel helper ended unexpectedly; restoring the network through a new one"), std::string::npos) << log;
  EXPECT_NE(log.find("Restoring the network after an unclean tunnel stop"), std::string::npos) << log;
  // A new connect works as before.
  ASSERT_EQ(d.Call("connect " + Config({})), "ok") << ProgramLog();
  EXPECT_TRUE(Ping("10.202.0.1"));
  ASSERT_EQ(d.Call("disconnect"), "ok");
  EXPECT_EQ(Snapshot(), before);
}

// A configuration the body refuses: Connect succeeds, the tunnel ends by itself, and the program
// sees and logs the same in the process (as root) and through the helper (as nobody).
TEST_F(HelperNetns, ABrokenConfigurationEndsTheSameWayInTheProcessAndInTheHelper) {
  std::string path = dir_ + "/broken.conf";
  std::ofstream(path) << "[Interface]\nPrivateKey = not a key\n";
  netns::Run("chown 65534:65534 " + path);
  std::string before = Snapshot();
  // Root's run keeps its state in folders of its own (the user's are refused to root).
  std::string own = dir_ + "/root";
  std::string root_env = env_ + " TMPDIR=" + own + "/tmp BRENVO_TUNNEL_DATA_DIR=" + own + "/data BRENVO_TUNNEL_JOURNAL=" + own +
                         "/journal/tunnel.journal BRENVO_UAPI_DIR=" + own + "/uapi XDG_RUNTIME_DIR=" + own + "/run";
  fs::create_directories(own + "/tmp");
  fs::create_directories(own + "/run");
  std::vector<std::string> seen[2];
  for (int helper = 0; helper < 2; ++helper) {
    if (!helper) driver_ = std::make_unique<Driver>(bed_->ns('a'), root_env, product_, "", AWG_DRIVER, log_);
    Driver& d = helper ? StartUserDriver() : *driver_;
    ASSERT_EQ(d.Call("connect " + path), "ok");
    std::string status;
    for (int i = 0; i < 100 && (status = d.Call("status")) != "disconnected"; ++i) std::this_thread::sleep_for(50ms);
    seen[helper] = {status, d.Call("ifindex")};
    for (const auto& m : d.messages()) seen[helper].push_back(m);
    driver_.reset();
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1][0], "disconnected");
  ASSERT_GE(seen[1].size(), 3u);
  EXPECT_EQ(seen[1][2], "tunnel exited with error: Unable to load configuration from path");
  std::string log = ProgramLog() + netns::Run("strings -n 3 " + own + "/data/log.bin").output;
  std::string line = "[TUN] Unable to load configuration from path: Invalid key: ";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "logged by both runs\n" << log;
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(HelperNetns, AHelperWithoutItsCapabilitiesGivesThePrivilegeMessageAndTheLogSaysWhy) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  GrantHelper(false);
  std::string before = Snapshot();
  Driver& d = StartUserDriver();
  EXPECT_EQ(d.Call("connect " + Config({})), "error: administrator privileges required to start tunnel");
  EXPECT_EQ(d.Call("status"), "disconnected");
  EXPECT_EQ(Snapshot(), before);
  std::string log = ProgramLog();
  EXPECT_NE(log.find("[awg] no usable tunnel helper: " + bin_ + "/brenvo-tunnel-helper holds no file capabilities"), std::string::npos)
      << log;
}

TEST_F(HelperNetns, NoOtherUserReachesTheHelper) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  Driver& d = StartUserDriver();
  pid_t driver = static_cast<pid_t>(std::stoi(d.Call("pid")));
  ASSERT_EQ(d.Call("connect " + Config({})), "ok") << ProgramLog();
  pid_t helper = Helper(driver);
  ASSERT_GT(helper, 0);
  std::string hp = std::to_string(helper);
  // Its control socket is the inherited pair: no path, not listening. The one listening socket
  // is the device's configuration socket, which only its own user may open.
  std::string listening = bed_->InNs('a', "ss -xlpn").output;
  std::istringstream lines(listening);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("pid=" + hp + ",") == std::string::npos) continue;
    EXPECT_NE(line.find(dir_ + "/uapi/" + product_ + "-tunnel.sock"), std::string::npos) << line;
  }
  std::string sock = dir_ + "/uapi/" + product_ + "-tunnel.sock";
  ASSERT_TRUE(fs::exists(sock));
  EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string other = "setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" + std::to_string(kOtherUser) +
                      " --clear-groups --inh-caps=-all ";
  // Answers what happened, by errno name: python3 of the system (readable by every user).
  auto attempt = [&](const std::string& as, const std::string& code) {
    std::string py = "import ctypes, errno, os, socket\ntry:\n" + code + "\n  print('ok')\nexcept OSError as e:\n  print(errno.errorcode[e.errno])\n";
    std::ofstream(bin_ + "/attempt.py") << py;
    // Only the script's answer: `ip netns exec` writes to standard error when a file of the
    // namespace's /etc is being replaced meanwhile (Run adds 2>&1; the inner group drops it).
    return Trim(netns::Run("{ { ip netns exec " + bed_->ns('a') + " " + as + "/usr/bin/python3 " + bin_ + "/attempt.py; } 2>/dev/null; }").output);
  };
  EXPECT_EQ(attempt(other, "  socket.socket(socket.AF_UNIX).connect('" + sock + "')"), "EACCES");
  const std::string ptrace = "  libc = ctypes.CDLL(None, use_errno=True)\n  if libc.ptrace(16, " + hp +
                             ", 0, 0) != 0: raise OSError(ctypes.get_errno(), 'ptrace')";
  EXPECT_EQ(attempt(other, ptrace), "EPERM") << "another user cannot attach";
  EXPECT_EQ(attempt(kAsUser + " ", ptrace), "EPERM") << "nor its own user: it is not dumpable";
  EXPECT_EQ(attempt(other, "  os.kill(" + hp + ", 0)"), "EPERM") << "another user cannot signal it";
  EXPECT_EQ(attempt(kAsUser + " ", "  open('/proc/" + hp + "/environ').read()"), "EACCES");
  ASSERT_EQ(d.Call("disconnect"), "ok");
}

// The helper started by this test as the unprivileged user, with the other end of its socket.
class DirectHelper {
 public:
  DirectHelper(const std::string& ns, const std::string& path, const std::string& env_dir) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(120);
      ::setenv("BRENVO_TUNNEL_JOURNAL", (env_dir + "/journal/tunnel.journal").c_str(), 1);
      ::setenv("BRENVO_TUNNEL_DATA_DIR", (env_dir + "/data").c_str(), 1);
      ::setenv("BRENVO_UAPI_DIR", (env_dir + "/uapi").c_str(), 1);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(121);
      ::dup2(sv[1], 3);
      std::string p = std::to_string(parent);
      ::execl(path.c_str(), path.c_str(), "--socket-fd", "3", "--parent", p.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(sv[1]);
    fd_ = sv[0];
  }
  ~DirectHelper() {
    if (fd_ >= 0) ::close(fd_);
    int st;
    if (pid_ > 0) ::waitpid(pid_, &st, 0);
  }
  void Send(const std::string& frame) { ASSERT_EQ(::send(fd_, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size())); }
  // The next frame that is not a log line.
  std::string Next() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "timeout";
      std::string buf(tunnelhelper::kMaxFrame, '\0');
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return "eof";
      buf.resize(static_cast<size_t>(n));
      if (buf[0] != static_cast<char>(tunnelhelper::EventKind::kLog)) return buf;
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

TEST_F(HelperNetns, MalformedAndOversizedCommandsAreRefusedWithoutEffect) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string before = Snapshot();
  DirectHelper h(bed_->ns('a'), bin_ + "/brenvo-tunnel-helper", dir_);
  ASSERT_EQ(h.Next(), "H");
  using tunnelhelper::CommandKind;
  using tunnelhelper::EncodeCommand;
  std::string config = "[Interface]\nPrivateKey = " + client_key_ + "\nAddress = 10.201.0.1/24\n";
  struct Case {
    std::vector<std::string> frames;
    std::string answer;
  };
  std::vector<Case> cases = {
      {{std::string("z")}, "rrefused command: unknown kind"},
      {{std::string(1, '\0') + "abc"}, "rrefused command: unknown kind"},
      {{EncodeCommand(CommandKind::kConfigPart, std::string(tunnelhelper::kMaxFrame + 100, 'x'))}, "rrefused command: frame too long"},
      {{EncodeCommand(CommandKind::kStartAwg, "x")}, "rrefused command: no configuration"},
      {{EncodeCommand(CommandKind::kConfigPart, config), EncodeCommand(CommandKind::kStartAwg, "../../etc")},
       "rrefused command: invalid tunnel name"},
      {{EncodeCommand(CommandKind::kConfigPart, config), EncodeCommand(CommandKind::kStop)}, "rrefused command: configuration without a start"},
      {{EncodeCommand(CommandKind::kStop, "now")}, "rrefused command: unexpected payload"},
      {{EncodeCommand(CommandKind::kStartVless, "x")}, "rrefused command: unexpected payload"},
      {{EncodeCommand(CommandKind::kConfigPart, "")}, "rrefused command: empty configuration part"},
  };
  // A configuration over the limit, in parts of the largest size.
  Case big;
  std::string part = EncodeCommand(CommandKind::kConfigPart, std::string(tunnelhelper::kMaxFrame - 1, '#'));
  for (size_t sent = 0; sent <= tunnelhelper::kMaxConfig; sent += part.size() - 1) big.frames.push_back(part);
  big.frames.push_back(EncodeCommand(CommandKind::kStartAwg, "x"));
  big.answer = "rrefused command: configuration too long";
  cases.push_back(big);
  for (const auto& c : cases) {
    for (const auto& f : c.frames) h.Send(f);
    std::string answer = h.Next();
    EXPECT_EQ(answer, c.answer) << c.frames.front().substr(0, 40);
    if (c.answer == big.answer) h.Next();  // the start after the refused part: "no configuration"
    h.Send(EncodeCommand(CommandKind::kStatus));
    EXPECT_EQ(h.Next(), "S000");
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(KernelTunLinks(), "");
}

}  // namespace
}  // namespace netns
