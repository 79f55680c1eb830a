/*
 * Tests the command-line handling from run.h: HandleCLI's recognition of the uninstall switch, and
 * WaitForParentExit's parsing of "--wait-pid" and its waiting. The fixture forks sleeper children
 * and records their ids so TearDown can kill and reap them, while the LogCapture member collects
 * log lines so each test can check that nothing was logged, or exactly the one time-out line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/run.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CommandLine : public testing::Test {
 protected:
  // Kills and reaps every recorded child, so no sleeper outlives the test even when an assertion
  // ended it early.
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  // A child that ends by itself after `d`.
  pid_t Sleeper(std::chrono::milliseconds d) {
    // The child sleeps and leaves with _exit, which skips the exit handlers and stream flushing it
    // would otherwise repeat from the parent's copied state.
    pid_t p = ::fork();
    if (p == 0) {
      ::usleep(static_cast<useconds_t>(d.count() * 1000));
      ::_exit(0);
    }
    children_.push_back(p);
    return p;
  }
  ::testing_support::LogCapture capture_;
  std::vector<pid_t> children_;
};

// What the uninstall was asked to do ("product silent"), recorded instead of uninstalling.
std::string uninstalled;
// Stands in for the uninstall action: it only writes the global, so a row can compare what was
// asked, for example "brenvoapp silent".
void RecordUninstall(const std::string& product, bool silent) { uninstalled = product + (silent ? " silent" : ""); }

TEST_F(CommandLine, UninstallIsRecognisedOnlyAsTheExactSwitch) {
  struct Row {
    std::vector<std::string> args;
    std::string uninstall;  // empty: not handled
  };
  // The switch must be the whole argument: "--UNINSTALL" and "--uninstall=1" are not handled,
  // "--silent" counts on either side of it, other arguments are ignored, and "--silent" alone does
  // nothing.
  for (const Row& r : {Row{{"--uninstall"}, "brenvoapp"}, Row{{"--silent", "--uninstall"}, "brenvoapp silent"},
                       Row{{"--uninstall", "--silent"}, "brenvoapp silent"}, Row{{"x", "--uninstall", "y"}, "brenvoapp"},
                       Row{{"--silent"}, ""}, Row{{"--UNINSTALL"}, ""}, Row{{"--uninstall=1"}, ""},
                       Row{{}, ""}}) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    uninstalled.clear();
    // HandleCLI answers true exactly when it handled an uninstall, so the return value must agree
    // with whether the callback ran.
    EXPECT_EQ(HandleCLI("brenvoapp", r.args, RecordUninstall), !r.uninstall.empty());
    EXPECT_EQ(uninstalled, r.uninstall);
  }
}

TEST_F(CommandLine, WaitPidReturnsAtOnceWithoutAUsableProcess) {
  pid_t gone = Sleeper(0ms);
  ::waitpid(gone, nullptr, 0);
  // This pid stays alive for the whole test; only malformed spellings of it appear below, so a
  // wait here means a spelling was wrongly accepted.
  std::string live = std::to_string(Sleeper(60s));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--wait-pid"}, {"--wait-pid", "abc"}, {"--wait-pid", "12x"},
                                             {"--wait-pid", "--" + live}, {"--wait-pid", " " + live},
                                             {"--wait-pid", live + ".0"}, {"--wait-pid", "0x" + live},
                                             {"--wait-pid", ""}, {"--wait-pid", "-1"}, {"--wait-pid", "0"},
                                             {"--wait-pid", std::to_string(gone)}, {"--wait-pid", "99999999999"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto start = Clock::now();
    // With a 5 second limit, finishing under 4 seconds shows that each argument list was rejected
    // at once instead of being waited on until the limit.
    WaitForParentExit(args, 5s);
    EXPECT_LT(Clock::now() - start, 4s);
  }
  EXPECT_EQ(capture_.Text(), "");
}

TEST_F(CommandLine, WaitPidWaitsUntilTheProcessEnds) {
  auto start = Clock::now();
  pid_t p = Sleeper(400ms);
  // A leading "+" is accepted as part of the number, so this call really waits for the 400 ms
  // child.
  WaitForParentExit({"--wait-pid", "+" + std::to_string(p)}, 10s);
  EXPECT_GE(Clock::now() - start, 400ms);
  int status = 0;
  EXPECT_EQ(::waitpid(p, &status, WNOHANG), p);  // it has really ended
  EXPECT_EQ(capture_.Text(), "");
}

TEST_F(CommandLine, WaitPidGivesUpAtTheLimitWithALogLine) {
  pid_t p = Sleeper(60s);
  // The first "--wait-pid" that has a value counts; the one at the very end is skipped.
  auto start = Clock::now();
  // The limit, 300 ms, is far shorter than the child's 60 s, so the call must time out and log the
  // line checked below.
  WaitForParentExit({"--wait-pid", std::to_string(p), "--wait-pid"}, 300ms);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_THAT(capture_.Text(), testing::EndsWith("[startup] timed out waiting for pid " + std::to_string(p) + " to exit\n"));
}

}  // namespace
}  // namespace core
