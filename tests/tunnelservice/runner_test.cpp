// The ring log, hook commands, the shutdown watchdog and the tunnel runner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "platform/files.h"
#include "tunnelservice/ringlog.h"
#include "tunnelservice/run_state.h"
#include "tunnelservice/scripts.h"
#include "tunnelservice/service.h"
#include "tunnelservice/tunnel_manager.h"
#include "tunnelservice/watchdog.h"

namespace tunnelservice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the temporary folder, removed at the end.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "runner-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place with a unique suffix and creates the folder, which is
    // why the template is a writable string.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Captures the process-wide log for one test.
struct LogCapture : base::log::Sink {
  // Appends under the mutex because runner and hook threads can log while the test reads Text.
  void Write(std::string_view entry) override {
    std::lock_guard lk(mu);
    text += entry;
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};
struct CapturedLog {
  // Swaps the process-wide sink for the capture and restores the previous one on destruction, so
  // later tests log as before.
  CapturedLog() : sink(std::make_shared<LogCapture>()), old(base::log::GetOutput()) { base::log::SetOutput(sink); }
  ~CapturedLog() { base::log::SetOutput(old); }
  std::shared_ptr<LogCapture> sink;
  std::shared_ptr<base::log::Sink> old;
};

TEST(RingLog, FileLayoutWrapsRoundRobinAndClearsAForeignFile) {
  TempDir dir;
  std::string path = dir.path + "/log.bin";
  {
    std::ofstream f(path);
    f << "not a ring";  // a file without the magic is cleared
  }
  auto ring = RingLogger::Open(path, "TUN");
  ASSERT_TRUE(ring) << ring.error().message();
  (*ring)->Write("  first line\n");
  (*ring)->Write(std::string(600, 'x'));
  // The file has its full fixed size after two short writes, so the size does not depend on how
  // much was written.
  ASSERT_EQ(fs::file_size(path), kRingFileSize);
  ASSERT_EQ(kRingFileSize, 1064968u);

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  uint32_t magic, next;
  std::memcpy(&magic, bytes.data(), 4);
  std::memcpy(&next, bytes.data() + 4, 4);
  EXPECT_EQ(magic, kRingMagic);
  // The header is the magic and then the next slot index; two writes leave the index at 2.
  EXPECT_EQ(next, 2u);
  uint64_t ts;
  std::memcpy(&ts, bytes.data() + 8, 8);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The slot's first 8 bytes hold the write time in nanoseconds since the epoch, checked to within
  // 60 seconds.
  EXPECT_NEAR(static_cast<double>(ts), static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()), 60e9);
  // "  first line\n" is stored as "[TUN] first line": the leading spaces and the newline are
  // dropped, and the tag is added.
  EXPECT_STREQ(bytes.data() + 16, "[TUN] first line");
  // The second slot's text starts one header and one timestamp in; the 600-character line plus its
  // tag is cut to kRingLineText - 1 characters and a terminator.
  EXPECT_EQ(std::string(bytes.data() + 8 + kRingSlot + 8).size(), kRingLineText - 1) << "cut to fit with its terminator";

  for (int i = 0; i < 2048; ++i) (*ring)->Write("line " + std::to_string(i));
  auto lines = (*ring)->Lines();
  ASSERT_EQ(lines.size(), kRingLines);
  EXPECT_EQ(lines.front().text, "[TUN] line 0");
  EXPECT_EQ(lines.back().text, "[TUN] line 2047");

  // Reopening keeps what is there.
  ring->reset();
  auto again = RingLogger::Open(path, "TUN");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Lines().back().text, "[TUN] line 2047");
}

// The first tunnel start adds the ring beside the program's log instead of taking the log over:
// both keep every line, with their own header, and both leave the device's noisy lines out.
TEST(RingLog, ATunnelStartKeepsTheProgramLogGoingAndFiltersBoth) {
  TempDir dir;
  ::setenv("BRENVO_TUNNEL_DATA_DIR", (dir.path + "/data").c_str(), 1);
  CapturedLog log;
  // Flags and prefix are set before InitRingLog so the test can check that it leaves them as they
  // were.
  base::log::SetFlags(base::log::kDate | base::log::kTime | base::log::kMsgPrefix);
  base::log::SetPrefix("[app] ");
  base::log::Printf("[ui] before");
  ASSERT_FALSE(InitRingLog("TUN"));
  base::log::SetPrefix("[t-tunnel] ");
  base::log::Printf("[ui] ConnectAWG after");
  // A device line about adding an allowed IP counts as noise and is left out.
  base::log::Printf("%v - UAPI: Adding allowedip 10.0.0.0/8", "peer(AbCd)");
  // Within one entry, only the noisy middle line is dropped; "kept" and "tail" stay together in
  // one ring slot.
  base::log::Printf("kept\nIPv6 packet with disallowed source address\ntail");
  EXPECT_FALSE(InitRingLog("TUN")) << "later calls do nothing";
  base::log::Printf("once");

  // The log the program had goes on with its date, time and prefix.
  std::string text = log.sink->Text();
  EXPECT_NE(text.find("[app] [ui] before\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[t-tunnel] [ui] ConnectAWG after\n"), std::string::npos) << text;
  // "once" appears a single time, so the second InitRingLog added no second copy of the ring to
  // the output.
  EXPECT_EQ(text.find("once"), text.rfind("once")) << "one entry per line, not one per InitRingLog call";
  EXPECT_EQ(base::log::GetFlags(), base::log::kDate | base::log::kTime | base::log::kMsgPrefix);

  // The ring: stamped slots without the date, noisy lines left out.
  auto ring = RingLogger::Open(dir.path + "/data/log.bin", "TUN");
  ASSERT_TRUE(ring);
  std::vector<std::string> lines;
  for (const auto& l : (*ring)->Lines()) lines.push_back(l.text);
  // "[ui] before" is missing because it was logged before InitRingLog, and ring lines carry the
  // tag and the program prefix but no date.
  std::vector<std::string> want = {"[TUN] [t-tunnel] [ui] ConnectAWG after", "[TUN] [t-tunnel] kept\ntail", "[TUN] [t-tunnel] once"};
  EXPECT_EQ(lines, want);
  ::unsetenv("BRENVO_TUNNEL_DATA_DIR");
}

TEST(RingLog, DataDirectoryRefusesLinksFilesAndForeignOwners) {
  TempDir dir;
  auto with = [](const std::string& p) {
    ::setenv("BRENVO_TUNNEL_DATA_DIR", p.c_str(), 1);
    auto r = DataDirectory();
    ::unsetenv("BRENVO_TUNNEL_DATA_DIR");
    return r;
  };
  std::string good = dir.path + "/data";
  auto r = with(good);
  ASSERT_TRUE(r) << r.error().message();
  // DataDirectory creates the folder with owner-only rights, 0700.
  EXPECT_EQ(fs::status(good).permissions(), fs::perms::owner_all);

  fs::create_symlink(good, dir.path + "/link");
  // A symbolic link to a good folder is refused, as is a plain file in the next check.
  EXPECT_FALSE(with(dir.path + "/link"));
  std::ofstream(dir.path + "/file") << "x";
  EXPECT_FALSE(with(dir.path + "/file"));
  // Only root can give a folder to another user, so the owner check runs only as root.
  if (::geteuid() == 0) {
    fs::create_directory(dir.path + "/foreign");
    ASSERT_EQ(::chown((dir.path + "/foreign").c_str(), 65534, 65534), 0);
    auto f = with(dir.path + "/foreign");
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().message().find("owned by user 65534"), std::string::npos);
  }
}

class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = dir_.path + "/tunnel.conf";
    ::setenv("BRENVO_MACHINE_SETTINGS", settings_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("BRENVO_MACHINE_SETTINGS"); }
  // Writes the setting text and then sets the mode, because the mode as well as the text decides
  // whether hooks may run.
  void Allow(const std::string& text, mode_t mode = 0644) {
    std::ofstream(settings_) << text;
    ::chmod(settings_.c_str(), mode);
  }
  TempDir dir_;
  std::string settings_;
};

TEST_F(Scripts, RunOnlyWhenTheRootOwnedSettingAllowsIt) {
  struct Case {
    const char* text;
    mode_t mode;
    bool allowed;
  };
  bool root = ::geteuid() == 0;
  // Files the test writes belong to the current user, so even valid "on" texts count only when it
  // runs as root; the key is not case-sensitive, spaces around = are optional, and "0x10" counts
  // as on while "yes" does not.
  for (auto c : {Case{"", 0644, false}, Case{"DangerousScriptExecution = 0\n", 0644, false},
                 Case{"dangerousscriptexecution=1\n", 0644, root}, Case{"DangerousScriptExecution = 0x10\n", 0644, root},
                 Case{"DangerousScriptExecution = yes\n", 0644, false}, Case{"DangerousScriptExecution = 1\n", 0666, false}}) {
    Allow(c.text, c.mode);
    EXPECT_EQ(DangerousScriptExecution(), c.allowed) << c.text << " mode " << std::oct << c.mode;
  }
  fs::remove(settings_);
  EXPECT_FALSE(DangerousScriptExecution()) << "a missing file is off";

  CapturedLog log;
  std::string marker = dir_.path + "/ran";
  // A skipped command returns no error and logs why; the marker shows that nothing ran.
  EXPECT_FALSE(runScriptCommand("touch " + marker, "t1"));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(log.sink->Text().find("Skipping execution of script, because dangerous script execution is safely disabled: `touch "),
            std::string::npos)
      << log.sink->Text();
  EXPECT_FALSE(runScriptCommand("", "t1"));
}

TEST_F(Scripts, OutputLinesAreLoggedAndAFailingCommandIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "the machine setting counts only when root owns it";
  Allow("DangerousScriptExecution=1\n");
  CapturedLog log;
  // Both output streams are logged line by line with "cmd> ", and the final text "tail", which has
  // no newline, still comes out as a line; the second argument becomes the tunnel-name variable.
  EXPECT_FALSE(runScriptCommand("echo one; echo \"two $AMNEZIAWG_TUNNEL_NAME\" >&2; printf tail", "brenvoapp-tunnel"));
  std::string text = log.sink->Text();
  EXPECT_NE(text.find("Executing: `echo one;"), std::string::npos) << text;
  EXPECT_NE(text.find("cmd> one\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cmd> two brenvoapp-tunnel\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cmd> tail\n"), std::string::npos) << text;

  // Standard input is empty, so read returns at once, and the command's status 3 becomes the
  // returned error.
  auto err = runScriptCommand("read x; exit 3", "t");  // standard input is empty
  ASSERT_TRUE(err);
  EXPECT_NE(log.sink->Text().find("Command error exit status: 3"), std::string::npos);
}

TEST(Watchdog, AHungShutdownLogsEveryStackAndExits777) {
  // In the threadsafe style the child process runs only the statement, so the watchdog's exit does
  // not end the test process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The 100 ms watchdog fires during the 10 s sleep, logs every thread's stack, including the
  // detached sleeper's, and exits; only the low 8 bits of an exit status survive, hence the mask.
  EXPECT_EXIT(
      {
        auto sink = std::make_shared<LogCapture>();
        base::log::SetOutput(base::log::Stderr());
        std::thread sleeper([] { std::this_thread::sleep_for(10s); });
        sleeper.detach();
        Watchdog w(100ms);
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(kDeadlockExitCode & 0xff), "Probably dead locked. Printing stack and killing.(.|\n)*thread [0-9]+");
  Watchdog stopped(50ms);
  stopped.Stop();  // a stopped watchdog does nothing
  // Sleeping past the 50 ms deadline shows that a stopped watchdog never fires; if it did, this
  // process would exit.
  std::this_thread::sleep_for(100ms);
}

TEST(Service, TextsAndUserAgent) {
  EXPECT_EQ(ServiceErrorText(2), "Unable to load configuration from path");
  EXPECT_EQ(ServiceErrorText(14), "An error occurred while running a configuration script command");
  EXPECT_EQ(ServiceErrorText(99), "An unknown error has occurred");
  std::string ua = UserAgent();
  // rfind with position 0 is a prefix test: the agent string must start with this text.
  EXPECT_EQ(ua.rfind("WireGuard/0.3.15 (Linux ", 0), 0u) << ua;
  EXPECT_EQ(ua.back(), ')');
}

// Runner cases that end before the tunnel touches the network: they need the rights but no namespace.
class Runner : public ::testing::Test {
 protected:
  // Data, journal and socket paths all go into the temporary folder, so the bodies started below
  // write nowhere else.
  void SetUp() override {
    ::setenv("BRENVO_TUNNEL_DATA_DIR", (dir_.path + "/data").c_str(), 1);
    ::setenv("BRENVO_TUNNEL_JOURNAL", (dir_.path + "/journal/tunnel.journal").c_str(), 1);
    ::setenv("BRENVO_UAPI_DIR", (dir_.path + "/uapi").c_str(), 1);
  }
  TempDir dir_;
};

TEST_F(Runner, WithoutRightsStartRefuses) {
  if (IsElevated()) GTEST_SKIP() << "runs without CAP_NET_ADMIN only (the netns tests drop it in a child)";
  TunnelManager tm("[Interface]\n", "t");
  auto err = tm.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "administrator privileges required");
  EXPECT_FALSE(tm.IsRunning());
  EXPECT_FALSE(tm.Stop()) << "stopping what never ran succeeds";
}

TEST_F(Runner, ASyntaxErrorEndsTheBodyWithCodeTwo) {
  if (!IsElevated()) GTEST_SKIP() << "needs CAP_NET_ADMIN";
  TunnelManager tm("[Interface]\nPrivateKey = not a key\n", "runner-t1");
  ASSERT_FALSE(tm.Start());
  auto err = tm.Wait();
  ASSERT_TRUE(err);
  auto* code = base::errors::As<ExitCode>(err);
  ASSERT_NE(code, nullptr);
  // A bad private key ends the body with code 2, whose service text is the error's message.
  EXPECT_EQ(code->code, 2u);
  EXPECT_EQ(err.message(), "Unable to load configuration from path");
  EXPECT_FALSE(tm.IsRunning());
  EXPECT_FALSE(tm.Stop()) << "a finished body stops at once";

  // The ring log in the data folder holds the body's lines.
  auto ring = RingLogger::Open(dir_.path + "/data/log.bin", "TUN");
  ASSERT_TRUE(ring);
  bool found = false;
  for (const auto& l : (*ring)->Lines())
    found |= l.text.find("[TUN] Unable to load configuration from path: ") == 0;
  EXPECT_TRUE(found);
}

// The state a runner shares with whatever ends its run (the body's thread or a helper's reader).
TEST(RunState, EndsOnceKeepsTheFirstExitErrorAndStopWaitsForTheEnd) {
  RunState state;
  // Without Begin there is no run, so AwaitStop answers with no error instead of waiting out its
  // 10 ms.
  EXPECT_FALSE(state.AwaitStop(10ms)) << "nothing runs: nothing to wait for";
  ASSERT_TRUE(state.Begin());
  EXPECT_FALSE(state.Begin()) << "one run at a time";
  // While running, with no End, the wait runs out and reports a timeout.
  EXPECT_EQ(state.AwaitStop(10ms).message(), "tunnel stop timed out");
  EXPECT_FALSE(state.WaitAdapter(10ms));

  std::thread ender([&] {
    std::this_thread::sleep_for(20ms);
    state.AdapterCreated();
    // The first End wins; the second is refused and does not replace exit code 2.
    EXPECT_TRUE(state.End(ExitCodeError(2)));
    EXPECT_FALSE(state.End(base::errors::New("tunnel helper ended"))) << "a run ends once";
  });
  EXPECT_TRUE(state.WaitAdapter(2s));
  // Wait blocks until the ender's End and returns the exit error it stored.
  auto err = state.Wait();
  ender.join();
  auto* code = base::errors::As<ExitCode>(err);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, 2u);
  // Wait has already taken the exit error, so nothing is left to take.
  EXPECT_FALSE(state.TakeExitError()) << "the exit error is taken once";
  EXPECT_FALSE(state.IsRunning());
  EXPECT_TRUE(state.WaitDone(0ms));
  EXPECT_FALSE(state.AwaitStop(0ms)) << "an ended run stops at once";

  // An exit error queued while running ends the wait for a stop at once, and is its answer.
  ASSERT_TRUE(state.Begin());
  std::thread failer([&] { state.End(base::errors::New("tunnel helper ended")); });
  failer.join();
  // The queued error makes AwaitStop return at once with that error instead of waiting the full 2
  // s.
  EXPECT_EQ(state.AwaitStop(2s).message(), "tunnel helper ended");
}

}  // namespace
}  // namespace tunnelservice
