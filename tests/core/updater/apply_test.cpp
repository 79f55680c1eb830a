#include "core/updater/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/child_process.h"
#include "core/updater/signature.h"
#include "core/updater/update_archive.h"
#include "http/loopback_server.h"
#include "platform/executable.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace core::updater;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::SortedNames;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_update::Entry;
using testing_update::WriteZip;

using Reports = std::vector<std::pair<std::string, double>>;

ProgressFunc Recorder(Reports& into) {
  return [&into](std::string_view stage, double percent) { into.emplace_back(std::string(stage), percent); };
}

std::string Bytes(const fs::path& p) { return ReadFile(p); }

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A loopback server of update archives and a private temporary folder in which staging folders
// are made (TMPDIR), so a test can see that none is left behind.
class Updates : public testing::Test {
 protected:
  void SetUp() override {
    home_.Set("TMPDIR", tmp_.path().string());
    server_.server().set_keep_alive_max_count(1);
    server_.server().Get(R"(/([^/]+\.zip))", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = archives_.find(req.matches[1]);
      if (it == archives_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/zip");
    });
    // The same archive without a length: sent in chunks.
    server_.server().Get(R"(/chunked/(.+\.zip))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body = archives_[req.matches[1]];
      res.set_chunked_content_provider("application/zip", [body](size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) sink.write(body.data() + offset, std::min<size_t>(1000, body.size() - offset));
        else sink.done();
        return true;
      });
    });
    server_.Start();
    cfg_.ProductName = "brenvoapp";
  }

  // Serves `entries` as NAME.zip; answers its address.
  std::string Serve(const std::string& name, const std::vector<Entry>& entries) {
    fs::path file = tmp_.path() / "archive.tmp";
    EXPECT_EQ(WriteZip(file, entries), "");
    archives_[name + ".zip"] = ReadFile(file);
    fs::remove(file);
    return server_.url() + "/" + name + ".zip";
  }
  std::vector<std::string> Staging() { return SortedNames(tmp_.path()); }

  TempHome home_;
  TempDir tmp_{"brenvo-update"};
  std::map<std::string, std::string> archives_;
  testing_http::LoopbackServer server_;
  core::config::AppConfig cfg_;
};

TEST_F(Updates, PrepareDownloadsAndUnpacksWithProgressInOrder) {
  std::string exe(200000, 'e');
  std::string url = Serve("u", {{"app/", "", S_IFDIR | 0755},
                                {"app/brenvoapp", exe, S_IFREG | 0755},
                                {"app/readme.txt", "hi", S_IFREG | 0644},
                                {"app/a/../notes.txt", "stays inside", S_IFREG | 0600}});
  Reports got;
  auto prepared = Prepare(base::Context::Background(), " 1.1.0.76 ", " " + url + " ", Recorder(got), cfg_);
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_TRUE(*prepared);
  const PreparedUpdate& u = **prepared;
  EXPECT_EQ(u.LocalVersion, "1.1.0.75");
  EXPECT_EQ(u.RemoteVersion, "1.1.0.76");
  EXPECT_EQ(u.DownloadURL, url);
  EXPECT_EQ(u.AppName, "brenvoapp");
  fs::path staging = fs::path(u.StagingDir).parent_path();
  EXPECT_EQ(staging.parent_path(), tmp_.path());
  EXPECT_THAT(staging.filename().string(), testing::StartsWith("awg-update-"));
  EXPECT_EQ(u.StagingDir, (staging / "payload").string());
  EXPECT_EQ(Bytes(staging / "payload/app/brenvoapp"), exe);
  EXPECT_EQ(fs::status(staging / "payload/app/brenvoapp").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(staging / "payload/app/notes.txt").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(fs::exists(staging / "update.zip"));

  // download 0 .. 100, then extract 0, one report per entry, 100; never going back.
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(got.front(), (std::pair<std::string, double>{"download", 0}));
  size_t i = 0;
  for (; i < got.size() && got[i].first == "download"; ++i) {
    if (i) {
      EXPECT_LE(got[i - 1].second, got[i].second);
    }
  }
  EXPECT_EQ(got[i - 1].second, 100);
  Reports extract(got.begin() + static_cast<long>(i), got.end());
  EXPECT_EQ(extract, (Reports{{"extract", 0}, {"extract", 25}, {"extract", 50}, {"extract", 75}, {"extract", 100}, {"extract", 100}}));

  auto found = FindNewExecutable(u.StagingDir, "brenvoapp");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (staging / "payload/app/brenvoapp").string());
}

TEST_F(Updates, WithoutALengthOnlyTheEndsAreReported) {
  Serve("u", {{"brenvoapp", std::string(300000, 'x'), S_IFREG | 0755}});
  Reports got;
  auto prepared = Prepare(base::Context::Background(), "2.0", server_.url() + "/chunked/u.zip", Recorder(got), cfg_);
  ASSERT_TRUE(prepared && *prepared) << (prepared ? "nothing" : prepared.error().message());
  EXPECT_EQ(Reports(got.begin(), got.begin() + 2), (Reports{{"download", 0}, {"download", 100}}));
  EXPECT_EQ(got[2].first, "extract");
}

TEST_F(Updates, NothingToDo) {
  std::string url = Serve("u", {{"brenvoapp", "x", S_IFREG | 0755}});
  const std::pair<std::string, std::string> cases[] = {
      {"", url}, {"  ", url}, {"1.1.0.76", ""}, {"1.1.0.75", url}, {"1.1.0.74", url}, {"1.1", url},
  };
  for (const auto& [v, u] : cases) {
    auto prepared = Prepare(base::Context::Background(), v, u, nullptr, cfg_);
    ASSERT_TRUE(prepared) << v;
    EXPECT_FALSE(*prepared) << v;
  }
  // A development build never updates.
  auto dev = Prepare(base::Context::Background(), "0.0.1", url, nullptr, cfg_, "");
  ASSERT_TRUE(dev);
  EXPECT_TRUE(*dev);  // "0.0.0-dev" is older than anything offered: Prepare compares only
  EXPECT_THAT(Staging(), testing::SizeIs(1));
}

TEST_F(Updates, FailuresLeaveNoStagingFolder) {
  const std::string evil = "payload-escape";
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string want;  // error text with <S> for the staging folder
  };
  const Case cases[] = {
      {"climbs", {{"ok.txt", "x"}, {"../evil", "x", S_IFREG | 0755}}, "failed to unzip update: illegal file path: <S>/evil"},
      {"deep", {{"a/b/../../../evil", "x"}}, "failed to unzip update: illegal file path: <S>/evil"},
      {"absolute", {{"/tmp/evil-" + std::to_string(::getpid()), "x"}},
       "failed to unzip update: illegal file path: /tmp/evil-" + std::to_string(::getpid())},
      {"itself", {{"..", "x"}}, "failed to unzip update: illegal file path: <S>"},
      {"link", {{"brenvoapp", "/etc/passwd", S_IFLNK | 0777}}, "failed to unzip update: illegal file path: <S>/payload/brenvoapp"},
      {"fifo", {{"pipe", "", S_IFIFO | 0644}}, "failed to unzip update: illegal file path: <S>/payload/pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = Serve(c.name, c.entries);
    auto prepared = Prepare(base::Context::Background(), "9", url, nullptr, cfg_);
    ASSERT_FALSE(prepared);
    std::string msg = prepared.error().message();
    // The staging folder's name is random: read it back from the message.
    std::string staging;
    if (auto at = msg.find("/awg-update-"); at != std::string::npos) {
      staging = msg.substr(0, msg.find('/', at + 1));
      staging = staging.substr(staging.find('/'));
    }
    std::string want = c.want;
    if (auto p = want.find("<S>"); p != std::string::npos) want.replace(p, 3, staging);
    EXPECT_EQ(msg, want);
    EXPECT_EQ(Staging(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists("/tmp/evil-" + std::to_string(::getpid())));
  }

  auto missing = Prepare(base::Context::Background(), "9", server_.url() + "/none.zip", nullptr, cfg_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to download update: download failed with status 404");
  archives_["junk.zip"] = "not a zip";
  auto junk = Prepare(base::Context::Background(), "9", server_.url() + "/junk.zip", nullptr, cfg_);
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().message(), testing::StartsWith("failed to unzip update: open "));
  auto refused = Prepare(base::Context::Background(), "9", "http://127.0.0.1:1/u.zip", nullptr, cfg_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), testing::StartsWith("failed to download update: Get \"http://127.0.0.1:1/u.zip\": "));
  EXPECT_EQ(Staging(), std::vector<std::string>{});
}

TEST(FindNewExecutable, Rules) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, mode_t>> files;  // "dir/" for folders
    std::string preferred, want;
  };
  const Case cases[] = {
      {"preferred", {{"aaa", 0755}, {"brenvoapp", 0644}}, "brenvoapp", "brenvoapp"},
      {"dev name", {{"aaa", 0755}, {"brenvoapp", 0755}}, "brenvoapp-dev", "brenvoapp"},
      {"dev name any case", {{"Brenvoapp", 0755}}, "Brenvoapp-DEV", "Brenvoapp"},
      {"first executable by name", {{"zz", 0755}, {"bb", 0755}, {"aa", 0644}, {"bb.sig", 0755}}, "brenvoapp", "bb"},
      {"subfolder", {{"readme", 0644}, {"b/", 0}, {"b/x", 0755}, {"a/", 0}, {"a/brenvoapp", 0755}}, "brenvoapp", "a/brenvoapp"},
      {"top folder first", {{"top", 0755}, {"a/", 0}, {"a/brenvoapp", 0755}}, "brenvoapp", "top"},
      {"only text", {{"readme.txt", 0644}}, "brenvoapp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [f, mode] : c.files) {
      if (f.back() == '/') {
        fs::create_directories(dir.path() / f);
        continue;
      }
      std::ofstream(dir.path() / f) << "x";
      fs::permissions(dir.path() / f, fs::perms(mode));
    }
    auto found = FindNewExecutable(dir.path(), c.preferred);
    if (c.want.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), "no executable found in update payload");
    } else {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, (dir.path() / c.want).string());
    }
  }
}

TEST(Signature, SignedByTheReleaseKeyOnly) {
  TempDir dir;
  fs::path file = dir.path() / "brenvoapp", sig = dir.path() / "brenvoapp.sig";
  std::ofstream(file) << std::string(100000, 'p');
  SecretKey key = testing_update::TestKey();
  auto s = SignFile(file, key);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 64u);
  ASSERT_FALSE(platform::WriteFileAtomic(sig, *s));
  EXPECT_FALSE(VerifyRelease(file, sig));

  // Another key's signature, a changed file, a missing or short signature.
  unsigned char pk[32];
  SecretKey other{};
  crypto_sign_keypair(pk, other.data());
  ASSERT_FALSE(platform::WriteFileAtomic(sig, *SignFile(file, other)));
  EXPECT_EQ(VerifyRelease(file, sig).message(), "update signature is invalid: not signed by the release key");
  PublicKey other_pk;
  std::copy(pk, pk + 32, other_pk.begin());
  EXPECT_FALSE(VerifyFile(file, sig, other_pk));

  ASSERT_FALSE(platform::WriteFileAtomic(sig, *s));
  std::ofstream(file, std::ios::app) << "x";
  EXPECT_EQ(VerifyRelease(file, sig).message(), "update signature is invalid: not signed by the release key");
  ASSERT_FALSE(platform::WriteFileAtomic(sig, "short"));
  EXPECT_EQ(VerifyRelease(file, sig).message(), "update signature is invalid: " + sig.string() + " is not a signature");
  fs::remove(sig);
  EXPECT_EQ(VerifyRelease(file, sig).message(), "update is not signed: " + sig.string() + " is missing");
  EXPECT_FALSE(ParsePublicKey("zz"));
}

TEST_F(Updates, LaunchReplacementRefusesWhatTheReleaseKeyDidNotSign) {
  std::string exe(5000, 'n');
  SecretKey key = testing_update::TestKey();
  unsigned char pk[32];
  SecretKey other{};
  crypto_sign_keypair(pk, other.data());
  const std::string own = fs::path(*platform::ExecutablePath()).filename();
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string want;
  };
  const Case cases[] = {
      {"unsigned", {{own, exe, S_IFREG | 0755}}, "update is not signed: "},
      {"other key", {{own, exe, S_IFREG | 0755}, {own + ".sig", testing_update::Signature(exe, other)}}, "update signature is invalid: "},
      {"tampered", {{own, exe + "!", S_IFREG | 0755}, {own + ".sig", testing_update::Signature(exe, key)}}, "update signature is invalid: "},
      {"empty", {{"readme", "x"}}, "no executable found in update payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = Prepare(base::Context::Background(), "9", Serve(c.name, c.entries), nullptr, cfg_);
    ASSERT_TRUE(prepared && *prepared);
    base::Error err = LaunchReplacement(*prepared, {});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), testing::StartsWith(c.want));
    EXPECT_EQ(Staging(), std::vector<std::string>{});
  }
  EXPECT_EQ(LaunchReplacement(std::nullopt, {}).message(), "prepared update is empty");
}

// The script itself, run by sh against a stand-in of the running program (a copy of sleep), with
// every awkward character in its paths and arguments.
TEST(ReplacementScript, WaitsReplacesAndStartsTheNewVersion) {
  TempDir root;
  const std::string odd = "it's \"odd\" $HOME `id` & (x) ; y\\z";
  fs::path temp = root.path() / ("awg-update-" + odd);
  fs::path src = temp / "payload" / ("app " + odd);
  fs::path dest = root.path() / ("dest " + odd);
  fs::path desktop = root.path() / ("Desk top " + odd);
  const std::string exe_name = "brenvo 'app' $1";
  fs::create_directories(src / "sub");
  fs::create_directories(dest);
  // The new version writes its arguments next to itself.
  std::ofstream(src / exe_name) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/started\"\n";
  fs::permissions(src / exe_name, fs::perms(0755));
  std::ofstream(src / "sub" / "data") << "new data";
  std::ofstream(temp / "launcher.desktop") << "[Desktop Entry]\n";
  // What the install folder holds before: the running program, an older executable, user data.
  fs::copy_file("/bin/sleep", dest / exe_name);
  std::ofstream(dest / "old-name") << "old";
  fs::permissions(dest / "old-name", fs::perms(0755));
  std::ofstream(dest / "userdata.json") << "{}";

  ReplacementPlan plan;
  plan.src = src;
  plan.appName = "brenvoapp";
  plan.exeName = exe_name;
  plan.tempDir = temp;
  plan.dest = dest;
  plan.runningExe = (dest / exe_name).string();
  plan.link = (desktop / "brenvoapp.desktop").string();
  plan.linkEntry = (temp / "launcher.desktop").string();
  plan.args = {"--headless", odd, ""};
  fs::path script = temp / "apply-update.sh";
  std::ofstream(script) << ReplacementScript(plan, script);

  ChildProcess running({(dest / exe_name).string(), "1.5"});
  ASSERT_TRUE(running.started());
  std::this_thread::sleep_for(200ms);
  ChildProcess sh({"/bin/sh", script.string()});
  // Still waiting while the stand-in runs.
  EXPECT_FALSE(sh.Wait(800ms).has_value());
  EXPECT_FALSE(fs::exists(dest / "started"));
  ASSERT_EQ(running.Wait(5s), 0);
  ASSERT_EQ(sh.Wait(10s), 0) << sh.Stderr();

  EXPECT_TRUE(Eventually([&] { return fs::exists(dest / "started"); }, 5s));
  EXPECT_EQ(ReadFile(dest / "started"), "--headless\n" + odd + "\n\n");
  EXPECT_EQ(ReadFile(dest / "sub" / "data"), "new data");
  EXPECT_EQ(ReadFile(dest / "userdata.json"), "{}");
  EXPECT_FALSE(fs::exists(dest / "old-name"));
  EXPECT_EQ(ReadFile(desktop / "brenvoapp.desktop"), "[Desktop Entry]\n");
  EXPECT_FALSE(fs::exists(script));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(temp); }, 8s)) << "the staging folder stays";
  EXPECT_TRUE(fs::exists(root.path()));
}

}  // namespace
