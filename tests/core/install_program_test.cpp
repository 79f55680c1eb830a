// The real program installing itself, updating itself from a signed archive and uninstalling
// itself, each in a per-user environment of its own, driven over its loopback bridge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/child_process.h"
#include "core/updater/update_archive.h"
#include "http/loopback_server.h"
#include "platform/process.h"
#include "platform/user_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_http::LoopbackServer;
using testing_support::Bridge;
using testing_support::ChildProcess;
using testing_support::FreePort;
using testing_support::ReadFile;
using testing_support::TempDir;

// Polls f every 100ms until it returns true; f runs at least once, and the wait can exceed limit
// by one sleep and one more call.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The processes running an executable from below `dir`.
std::vector<platform::ProcessEntry> RunningFrom(const fs::path& dir) {
  std::vector<platform::ProcessEntry> out;
  for (auto& p : platform::ListProcesses())
    if (p.exe.rfind(dir.string() + "/", 0) == 0) out.push_back(p);
  return out;
}

// Ends, on destruction, every process still running from below a folder (the successors that the
// program started detached).
struct EndCopies {
  fs::path dir;
  ~EndCopies() {
    // Results are ignored; each process gets up to 5s to end.
    for (auto& p : RunningFrom(dir)) (void)platform::TerminateProcess(p.pid, 5s);
  }
};

// Returns "" when the validator is not installed, or when it exits 0 with no output; otherwise
// returns the exit code with its output.
std::string Validate(const std::string& path) {
  if (!fs::exists("/usr/bin/desktop-file-validate")) return "";
  ChildProcess p({"/usr/bin/desktop-file-validate", path});
  auto code = p.Wait(30s);
  // Wait gives no code when the 30s pass, which shows as "exit -1".
  return code == 0 ? p.Stdout() : "exit " + std::to_string(code.value_or(-1)) + ": " + p.Stdout() + p.Stderr();
}

class SelfManagement : public testing::Test {
 protected:
  void SetUp() override {
    // Each connection serves one request and then closes.
    server_.server().set_keep_alive_max_count(1);
    server_.server().Get("/desktop/config.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"product_name":"brenvoapp","api_base_url":"http://127.0.0.1:9",
          "update_info":{"available_version":"1.1.0.76","available_download_url":")" + server_.url() +
                          R"(/update.zip","download_url":")" + server_.url() + R"(/none.zip"}})",
                      "application/json");
    });
    server_.server().Get("/update.zip", [this](const httplib::Request&, httplib::Response& res) {
      // archive_ is read when the request arrives, so MakeArchive can fill it after SetUp.
      res.set_content(archive_, "application/zip");
    });
    server_.Start();
    for (auto& [name, value] : testing_support::MakePerUserFolders(dir_.path())) env_.push_back(name + "=" + value);
    fs::create_directories(dir_.path() / "tmp");
    env_.push_back("TMPDIR=" + (dir_.path() / "tmp").string());
    // The token "t" matches the one bridge() sends.
    env_.push_back("BRENVO_BRIDGE_TOKEN=t");
    env_.push_back("AWG_CONFIG_URL=" + server_.url() + "/desktop/config.json");
  }

  fs::path Roaming() const { return dir_.path() / "roaming"; }
  fs::path Installed() const { return Roaming() / "brenvoapp" / "brenvoapp"; }
  platform::UserRegistry Registry() const { return platform::UserRegistry((dir_.path() / "config/brenvo/registry").string()); }

  // `program` copied to `exe` and started headless on a port of its own.
  std::unique_ptr<ChildProcess> Start(const std::string& program, const fs::path& exe, std::vector<std::string> env = {}) {
    fs::create_directories(exe.parent_path());
    if (!fs::exists(exe)) fs::copy_file(program, exe);
    port_ = FreePort();
    env.insert(env.begin(), env_.begin(), env_.end());
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{exe.string(), "--headless", "--bridge-listen", "127.0.0.1:" + std::to_string(port_)}, env);
  }
  Bridge bridge() const { return Bridge{port_, "t"}; }
  // The bridge answers (whichever copy listens).
  bool Answers() const { return bridge().Call("GetAppVersion").body == R"({"result":"1.1.0.75"})"; }

  // A signed release holding `exe_bytes` as app/brenvoapp (listed as `signed_bytes`) and a marker
  // file; the executable without Unix modes, as an archive made on Windows carries it.
  void MakeArchive(const std::string& exe_bytes, const std::string& signed_bytes) {
    // When exe_bytes and signed_bytes differ, the archive no longer matches its manifest;
    // WriteRelease returns "" on success.
    fs::path zip = dir_.path() / "update.zip";
    ASSERT_EQ(testing_update::WriteRelease(zip, {.files = {{"app/", "", S_IFDIR | 0755},
                                                           {"app/brenvoapp", exe_bytes, 0},
                                                           {"app/NEW-VERSION", "1.1.0.76"}},
                                                 .edit = [&](core::updater::ReleaseManifest& m) {
                                                   // Manifest entry 0 is overwritten with a listing of
                                                   // app/brenvoapp made from signed_bytes.
                                                   m.Files[0] = testing_update::Listed({"app/brenvoapp", signed_bytes});
                                                 }}),
              "");
    archive_ = ReadFile(zip);
  }

  // Declared first, so the folder is removed only after the server and all other members are gone.
  TempDir dir_{"brenvo-selfmgmt"};
  std::vector<std::string> env_;
  LoopbackServer server_;
  std::string archive_;
  int port_ = 0;
};

TEST_F(SelfManagement, ACopyInADownloadFolderInstallsItselfAndHandsOver) {
  fs::path download = dir_.path() / "Downloads" / "brenvoapp";
  auto first = Start(BRENVOAPP_PATH, download);
  // Created after Start, so it also ends the installed successor that the first copy starts.
  EndCopies end{dir_.path()};
  ASSERT_TRUE(Eventually([&] { return Answers(); }, 20s)) << first->Stderr();

  // Two calls at once start one installation; both answer true.
  std::string a, b;
  // Two calls arrive at once; the log checks below show that only one installation ran.
  std::thread t([&] { a = bridge().Call("StartInstallIfNeeded").body; });
  b = bridge().Call("StartInstallIfNeeded").body;
  t.join();
  EXPECT_EQ(a, R"({"result":true})");
  EXPECT_EQ(b, R"({"result":true})");
  // The first copy exits with 0 after handing over to the installed one.
  EXPECT_EQ(first->Wait(20s), 0) << "the first copy did not end";

  // The installed copy runs from the install folder and answers on the same address.
  ASSERT_TRUE(Eventually([&] { return RunningFrom(Installed().parent_path()).size() == 1 && Answers(); }, 20s));
  EXPECT_EQ(RunningFrom(Installed().parent_path())[0].exe, Installed().string());
  // Once installed, the copy running from the install folder answers false.
  EXPECT_EQ(bridge().Call("StartInstallIfNeeded").body, R"({"result":false})");
  // Equal sizes show that the installed file is a copy of the downloaded one.
  EXPECT_EQ(fs::file_size(Installed()), fs::file_size(download));

  std::string log;
  // The log files sit beside the downloaded copy and are joined in name order.
  for (const auto& name : testing_support::SortedNames(download.parent_path() / "logs"))
    log += ReadFile(download.parent_path() / "logs" / name);
  EXPECT_THAT(log, testing::HasSubstr("[install] self-install product=brenvoapp version=1.1.0.75"));
  // Given the line above, the first and last match being at the same position means exactly one
  // self-install.
  EXPECT_EQ(log.find("[install] self-install product="), log.rfind("[install] self-install product="));
  for (const char* line : {"[install] progress: stage=copy percent=0", "[install] progress: stage=copy percent=100",
                           "[install] progress: stage=finalize percent=30", "[install] progress: stage=finalize percent=60",
                           "[install] progress: stage=finalize percent=100", "[install] installed copy launched, exiting"})
    EXPECT_THAT(log, testing::HasSubstr(line));
  EXPECT_LT(log.find("stage=finalize percent=100"), log.find("installed copy launched"));

  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\brenvoapp";
  // The uninstall command is the quoted installed path followed by --uninstall.
  EXPECT_EQ(Registry().GetString(key, "UninstallString").value_or(""), "\"" + Installed().string() + "\" --uninstall");
  EXPECT_EQ(Registry().GetString(key, "InstallLocation").value_or(""), Installed().parent_path().string());
  for (const fs::path& entry : {dir_.path() / "home/Desktop/brenvoapp.desktop", dir_.path() / "data/applications/brenvoapp.desktop"}) {
    ASSERT_TRUE(fs::exists(entry)) << entry;
    EXPECT_EQ(Validate(entry), "");
    // The Exec line must start a line and begin with the installed path.
    EXPECT_THAT(ReadFile(entry), testing::HasSubstr("\nExec=" + Installed().string()));
  }
}

TEST_F(SelfManagement, ASignedUpdateReplacesTheInstalledProgram) {
  std::string program = ReadFile(BRENVOAPP_TEST_RELEASE_PATH);
  // The same bytes are stored and listed, so the manifest check passes.
  MakeArchive(program, program);
  auto old = Start(BRENVOAPP_TEST_RELEASE_PATH, Installed());
  EndCopies end{dir_.path()};
  ASSERT_TRUE(Eventually([&] { return Answers(); }, 20s)) << old->Stderr();
  // The copy reports the version advertised by the fixture's config.
  EXPECT_EQ(bridge().Call("CheckForUpdate").body, R"({"result":"1.1.0.76"})");

  // The 60s limit covers download and unpacking; the reply names the new version before the old
  // copy exits.
  EXPECT_EQ(bridge().Call("ApplyUpdate", "[]", 60s).body, R"({"result":"1.1.0.76"})");
  EXPECT_EQ(old->Wait(20s), 0) << "the old version did not end";
  // NEW-VERSION exists only in the archive, so its presence shows the release was unpacked into
  // the install folder.
  ASSERT_TRUE(Eventually([&] { return fs::exists(Installed().parent_path() / "NEW-VERSION"); }, 20s));
  ASSERT_TRUE(Eventually([&] { return RunningFrom(Installed().parent_path()).size() == 1 && Answers(); }, 20s));
  EXPECT_EQ(RunningFrom(Installed().parent_path())[0].exe, Installed().string());
  // A new pid shows that a new process took over rather than the old one continuing.
  EXPECT_NE(RunningFrom(Installed().parent_path())[0].pid, old->pid());
  // The staging folder goes a few seconds after the hand-over.
  EXPECT_TRUE(Eventually([&] { return testing_support::SortedNames(dir_.path() / "tmp").empty(); }, 15s))
      << testing::PrintToString(testing_support::SortedNames(dir_.path() / "tmp"));
}

TEST_F(SelfManagement, ATamperedUpdateLeavesTheOldVersionRunning) {
  std::string program = ReadFile(BRENVOAPP_TEST_RELEASE_PATH);
  // The stored executable differs from the bytes the manifest lists.
  MakeArchive(program + "tampered", program);
  auto old = Start(BRENVOAPP_TEST_RELEASE_PATH, Installed());
  EndCopies end{dir_.path()};
  ASSERT_TRUE(Eventually([&] { return Answers(); }, 20s)) << old->Stderr();

  EXPECT_EQ(bridge().Call("ApplyUpdate", "[]", 60s).body,
            R"({"error":"failed to unzip update: update file \"app/brenvoapp\" does not match the release manifest"})");
  // Gives the old copy time to exit if it were going to; Wait(0ms) with no value means it is still
  // running.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(old->Wait(0ms).has_value()) << "the old version ended";
  EXPECT_TRUE(Answers());
  // The failed update leaves no marker, no staging files, and the installed bytes unchanged.
  EXPECT_FALSE(fs::exists(Installed().parent_path() / "NEW-VERSION"));
  EXPECT_EQ(testing_support::SortedNames(dir_.path() / "tmp"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(Installed()), program);
}

TEST_F(SelfManagement, UninstallCancelledWithoutADisplayAndThenSilent) {
  auto running = Start(BRENVOAPP_PATH, Installed());
  EndCopies end{dir_.path()};
  ASSERT_TRUE(Eventually([&] { return Answers(); }, 20s)) << running->Stderr();
  // A user file in the install folder, which the silent uninstall later removes along with the
  // folder.
  std::ofstream(Installed().parent_path() / "userdata.json") << "{}";
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\brenvoapp";
  ASSERT_TRUE(Registry().GetString(key, "DisplayName"));  // registered by the installed copy's start
  ASSERT_TRUE(Registry().GetString("SOFTWARE\\brenvoapp", "HWID"));
  fs::path shortcut = dir_.path() / "home/Desktop/brenvoapp.desktop";
  fs::create_directories(shortcut.parent_path());
  // A shortcut written by the test, since this copy was started in place rather than installed.
  std::ofstream(shortcut) << "[Desktop Entry]\n";

  std::vector<std::string> env = env_;
  // Empty display variables leave no display, so the non-silent uninstall ends as cancelled and
  // changes nothing.
  env.insert(env.end(), {"DISPLAY=", "WAYLAND_DISPLAY="});
  ChildProcess cancelled({Installed().string(), "--uninstall"}, env);
  EXPECT_EQ(cancelled.Wait(20s), 0);
  EXPECT_THAT(cancelled.Stderr(), testing::HasSubstr("[uninstall] start product=brenvoapp silent=false"));
  EXPECT_THAT(cancelled.Stderr(), testing::HasSubstr("[uninstall] cancelled by user"));
  EXPECT_TRUE(Answers());
  EXPECT_TRUE(fs::exists(shortcut));
  EXPECT_TRUE(Registry().GetString(key, "DisplayName"));

  // With --silent the same environment without the display overrides completes the uninstall.
  ChildProcess silent({Installed().string(), "--uninstall", "--silent"}, env_);
  EXPECT_EQ(silent.Wait(30s), 0);
  std::string log = silent.Stderr();
  EXPECT_THAT(log, testing::HasSubstr("[uninstall] start product=brenvoapp silent=true"));
  EXPECT_THAT(log, testing::HasSubstr("[uninstall] done, terminating"));
  // These step lines do not appear in the silent run's output.
  for (const char* quiet : {"remove shortcut", "arp cleanup", "hwid cleanup", "launch script"})
    EXPECT_THAT(log, testing::Not(testing::HasSubstr(quiet)));
  // The uninstall ends the copy still running from the install folder.
  EXPECT_EQ(running->Wait(10s), 0) << "the running copy was not ended";
  EXPECT_TRUE(Eventually([&] { return !fs::exists(Installed().parent_path()); }, 20s)) << "the install folder stays";
  // Only the product folder goes; the roaming folder above it stays.
  EXPECT_TRUE(fs::exists(Roaming()));
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_FALSE(fs::exists(dir_.path() / "data/applications/brenvoapp.desktop"));
  EXPECT_FALSE(Registry().GetString(key, "DisplayName"));
  EXPECT_FALSE(Registry().GetString("SOFTWARE\\brenvoapp", "HWID"));
  // The staging files in tmp are gone within 10s.
  EXPECT_TRUE(Eventually([&] { return testing_support::SortedNames(dir_.path() / "tmp").empty(); }, 10s));
}

}  // namespace
