// The real program, started as a process: headless mode with the loopback bridge, log files,
// command-line switches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/child_process.h"
#include "http/loopback_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_http::LoopbackServer;
using testing_support::Bridge;
using testing_support::BridgeReply;
using testing_support::ChildProcess;
using testing_support::Headers;
using testing_support::ProgramCopy;
using testing_support::ReadFile;
using testing_support::WaitForBridge;
using testing_support::kPageAddress;

// Each test gets its own program copy and its own loopback server, which serves the remote
// configuration.
class Program : public testing::Test {
 protected:
  void SetUp() override {
    // The remote configuration comes from here, so no mirror is ever asked.
    config_server_.server().Get("/desktop/config.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"product_name":"brenvoapp","api_base_url":"http://127.0.0.1:9",
          "connections":[{"title":"Brenvo","key_type":"brenvoapp","relative_path":"client-api/v1/download-awg-key"}]})",
                      "application/json");
    });
    config_server_.Start();
    // A failed assertion in SetUp stops the test body from running, so no test starts the program
    // without a configuration server.
    ASSERT_GT(config_server_.port(), 0);
  }

  // The default token is "test-token"; passing "" still sets the variable, with an empty value.
  std::vector<std::string> Env(const std::string& token = "test-token") const {
    return copy_.Env(token, {"AWG_CONFIG_URL=" + config_server_.url() + "/desktop/config.json"});
  }
  std::unique_ptr<ChildProcess> StartHeadless(std::vector<std::string> extra = {}) { return copy_.StartHeadless(Env(), extra); }
  // Port and token from the printed page address.
  static std::pair<int, std::string> Address(ChildProcess& p) {
    // Waits up to 20 seconds for the printed address; on a timeout the port is not positive, which
    // each caller asserts.
    Bridge b = WaitForBridge(p, 20s);
    return {b.port, b.token};
  }
  static BridgeReply Call(int port, const std::string& body, const Headers& headers) {
    // The empty token is never used, because Post sends only the headers given, so tests can send
    // a wrong token or none at all.
    return Bridge{port, ""}.Post(body, headers);
  }

  // Logs go beside the executable, so each test runs its own copy.
  ProgramCopy copy_{BRENVOAPP_PATH, "brenvo-app"};
  LoopbackServer config_server_;
};

TEST_F(Program, BridgeAnswersCallsAndRefusesStrangers) {
  auto p = StartHeadless();
  auto [port, token] = Address(*p);
  ASSERT_GT(port, 0) << p->Stdout() << p->Stderr();
  EXPECT_EQ(token, "test-token");
  Headers auth = {{"Authorization", "Bearer test-token"}};

  // With the right token, even a call naming no real operation is answered with status 200, and
  // the failure is carried in the body.
  auto version = Call(port, R"({"method":"GetAppVersion","args":[]})", auth);
  ASSERT_TRUE(version.answered());
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, R"({"result":"1.1.0.75"})");

  auto unknown = Call(port, R"({"method":"NoSuchOperation","args":[]})", auth);
  ASSERT_TRUE(unknown.answered());
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"error":"unknown operation \"NoSuchOperation\""})");

  // There are three refusals: no header, a wrong token, and the right token without the "Bearer "
  // prefix.
  for (const Headers& h : {Headers{}, Headers{{"Authorization", "Bearer wrong-token"}}, Headers{{"Authorization", "test-token"}}}) {
    auto r = Call(port, R"({"method":"GetAppVersion","args":[]})", h);
    ASSERT_TRUE(r.answered());
    EXPECT_EQ(r.status, 401);
  }

  Headers foreign_host = auth;
  // A Host that names another host on the same port is refused; the test checks only that the
  // status is in the 4xx range.
  foreign_host.emplace_back("Host", "attacker.example:" + std::to_string(port));
  auto rebound = Call(port, R"({"method":"GetAppVersion","args":[]})", foreign_host);
  ASSERT_TRUE(rebound.answered());
  EXPECT_GE(rebound.status, 400);
  EXPECT_LT(rebound.status, 500);

  Headers foreign_origin = auth;
  foreign_origin.emplace_back("Origin", "http://attacker.example");
  auto cross = Call(port, R"({"method":"GetAppVersion","args":[]})", foreign_origin);
  ASSERT_TRUE(cross.answered());
  EXPECT_EQ(cross.status, 403);

  Headers own_origin = auth;
  // An Origin equal to the bridge's own address is accepted.
  own_origin.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(port));
  auto same = Call(port, R"({"method":"GetAppVersion","args":[]})", own_origin);
  ASSERT_TRUE(same.answered());
  EXPECT_EQ(same.status, 200);

  p->Signal(SIGTERM);
  // SIGTERM must end the program with exit status 0.
  EXPECT_EQ(p->Wait(10s), 0);
  // The address is printed once.
  std::string out = p->Stdout();
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), kPageAddress), std::sregex_iterator()), 1);
}

TEST_F(Program, RandomTokenWhenNoneIsGiven) {
  // This run is started directly, without --bridge-listen, and with an empty token, so the program
  // must pick both the port and the token itself.
  ChildProcess p({copy_.exe().string(), "--headless"}, Env(""));
  auto [port, token] = Address(p);
  ASSERT_GT(port, 0) << p.Stderr();
  EXPECT_GE(token.size(), 32u);
  // The body has no "args" field here, and the call still succeeds.
  auto r = Call(port, R"({"method":"GetAppVersion"})", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r.answered());
  EXPECT_EQ(r.body, R"({"result":"1.1.0.75"})");
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST_F(Program, LogFolderKeepsFiveOlderFilesAndStampsStartUpAndPageLines) {
  fs::path logs = copy_.logs();
  fs::create_directories(logs);
  auto now = fs::file_time_type::clock::now();
  for (int i = 1; i <= 7; ++i) {
    fs::path f = logs / ("logs-2025010" + std::to_string(i) + "-120000.txt");
    std::ofstream(f) << "old\n";
    // File i is made 8 - i days old, so i=1 is 7 days old and i=7 is 1 day old; the two oldest are
    // the ones expected to go.
    fs::last_write_time(f, now - std::chrono::hours(24 * (8 - i)));
  }
  auto p = StartHeadless();
  auto [port, token] = Address(*p);
  ASSERT_GT(port, 0) << p->Stderr();
  auto r = Call(port, R"({"method":"LogUI","args":["opened the dashboard"]})", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r.answered());
  EXPECT_EQ(r.body, R"({"result":null})");
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(10s), 0);

  std::vector<std::string> names = testing_support::SortedNames(logs);
  // There should be six files: five kept old files plus the one this run wrote. names[5] relies on
  // the new file's name sorting after the planted ones.
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"logs-20250103-120000.txt", "logs-20250104-120000.txt", "logs-20250105-120000.txt",
                                      "logs-20250106-120000.txt", "logs-20250107-120000.txt"}));
  std::string text = ReadFile(logs / names[5]);
  // Each log line starts with a stamp of the form yyyy/mm/dd hh:mm:ss, followed by the [app] and
  // [ui] tags.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[app\] \[ui\] opened the dashboard\n)")))
      << text;
  // Start-up names the configuration's connection kinds.
  EXPECT_THAT(text, testing::HasSubstr("[app] [config] Connections=[{Title:Brenvo "));
  EXPECT_THAT(text, testing::HasSubstr(" KeyType:brenvoapp "));
  EXPECT_THAT(text, testing::HasSubstr("}] AWGRelativePath=client-api/v1/download-awg-key\n"));
  // Standard output carries the same lines.
  EXPECT_THAT(p->Stdout(), testing::HasSubstr("[app] [ui] opened the dashboard\n"));
  // The token never reaches the log file.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("test-token")));
}

// The program is forked by hand so that its descriptor 1 is a pipe with no reader. The test then
// checks that log lines still reach the file.
TEST_F(Program, ClosedStandardOutputDoesNotKeepLinesFromTheFile) {
  // Standard output is a pipe whose reader is gone: every write to it fails.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::vector<std::string> env = Env();
  for (char** e = environ; *e; ++e) env.push_back(*e);  // the test's own come after, so ours win
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = copy_.exe().string();
  // The child redirects descriptor 1 and restores the default SIGPIPE action before exec.
  // _exit(127) is reached only if execle fails.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    struct sigaction dfl {};
    // With the default action, a write to the broken pipe would kill the process; the WIFEXITED
    // check below catches that.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);  // as a program started from the desktop has it
    ::execle(exe.c_str(), exe.c_str(), "--headless", "--bridge-listen", "127.0.0.1:0", static_cast<char*>(nullptr),
             envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);

  // The address is only in the log file now.
  std::smatch m;
  std::string text;
  const std::regex listening(R"(loopback bridge on 127\.0\.0\.1:(\d+))");
  // Polls the log folder for up to 400 × 50 ms = 20 seconds, because the address now appears only
  // there.
  for (int i = 0; i < 400 && !std::regex_search(text, m, listening); ++i) {
    std::this_thread::sleep_for(50ms);
    text = copy_.LogText();
  }
  // Two submatches mean the pattern matched and the port group was captured.
  ASSERT_EQ(m.size(), 2u) << text;
  auto r = Call(std::stoi(m[1]), R"({"method":"LogUI","args":["after the pipe closed"]})",
                {{"Authorization", "Bearer test-token"}});
  ASSERT_TRUE(r.answered());
  EXPECT_EQ(r.status, 200);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  text = copy_.LogText();
  EXPECT_THAT(text, testing::HasSubstr("[app] [ui] after the pipe closed\n"));
}

TEST_F(Program, WaitPidDelaysTheStartUntilTheProcessHasEnded) {
  // The 1.5-second sleep stands in for a running predecessor that the program must outlive before
  // it prints its address.
  ChildProcess predecessor({"/bin/sleep", "1.5"});
  ASSERT_TRUE(predecessor.started());
  auto p = StartHeadless({"--wait-pid", std::to_string(predecessor.pid())});
  auto [port, token] = Address(*p);
  ASSERT_GT(port, 0) << p->Stderr();
  // The address appears only after the predecessor has ended.
  EXPECT_EQ(predecessor.Wait(0ms), 0);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0);
}

TEST_F(Program, WaitPidWithoutAUsableProcessStartsAtOnce) {
  ChildProcess gone({"/bin/true"});
  ASSERT_EQ(gone.Wait(5s), 0);
  // Two cases are tried: a value that is not a number, and the pid of a process already reaped by
  // the Wait above.
  for (const std::string& value : {std::string("not-a-number"), std::to_string(gone.pid())}) {
    SCOPED_TRACE(value);
    auto start = std::chrono::steady_clock::now();
    auto p = StartHeadless({"--wait-pid", value});
    auto [port, token] = Address(*p);
    ASSERT_GT(port, 0) << p->Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // well below the 10-second limit
    EXPECT_THAT(p->Stdout() + p->Stderr(), testing::Not(testing::HasSubstr("timed out waiting")));
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10s), 0);
  }
}

TEST_F(Program, ListOperationsAndUninstallEndAtOnce) {
  // These switches must do their work and exit; the listing prints one operation name per line.
  ChildProcess list({copy_.exe().string(), "--list-operations"}, Env());
  ASSERT_EQ(list.Wait(10s), 0);
  std::string out = list.Stdout();
  EXPECT_THAT(out, testing::HasSubstr("GetAppVersion\n"));
  EXPECT_THAT(out, testing::HasSubstr("LogUI\n"));
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("Startup")));

  ChildProcess uninstall({copy_.exe().string(), "--uninstall", "--silent"}, Env());
  EXPECT_EQ(uninstall.Wait(10s), 0);
  EXPECT_FALSE(fs::exists(copy_.logs()));  // no start-up ran
}

TEST_F(Program, BadBridgeAddressFailsWithStatusOne) {
  // A listen address outside 127.x.x.x makes the program exit with status 1 before it serves
  // anything.
  ChildProcess p({copy_.exe().string(), "--headless", "--bridge-listen", "0.0.0.0:8080"}, Env());
  EXPECT_EQ(p.Wait(10s), 1);
  EXPECT_THAT(p.Stderr(), testing::HasSubstr("only a 127.x.x.x loopback address is allowed"));
}

}  // namespace
