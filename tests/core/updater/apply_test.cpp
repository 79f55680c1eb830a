/*
 * Tests the update path end to end. Prepare downloads an archive from a loopback HTTP server into
 * a staging folder under TMPDIR, checks its signed release manifest, unpacks the payload with the
 * manifest's modes and reports progress. FindNewExecutable then picks the program in the payload,
 * and LaunchReplacement checks the payload again before writing ReplacementScript, whose shell
 * script is run for real. The Updates fixture serves archives held in memory, so an empty TMPDIR
 * after each refusal shows that no staging folder was left. ParseManifest's rules are tested on
 * their own.
 */
#include "core/updater/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/child_process.h"
#include "base/json.h"
#include "core/updater/manifest.h"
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

// Appends each (stage, percent) report to `into`, which is captured by reference and so must
// outlive every call of the returned function.
ProgressFunc Recorder(Reports& into) {
  return [&into](std::string_view stage, double percent) { into.emplace_back(std::string(stage), percent); };
}

std::string Bytes(const fs::path& p) { return ReadFile(p); }

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Polls f every 50 ms and gives up with false once the limit has passed, so a 5 s limit means
  // about a hundred tries.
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
    // Prepare makes its staging folder under TMPDIR, so pointing TMPDIR at tmp_ lets Staging() see
    // every folder left behind.
    home_.Set("TMPDIR", tmp_.path().string());
    // Each connection closes after one request, so every Prepare call opens its own connection.
    server_.server().set_keep_alive_max_count(1);
    // Downloads meant to fill the disk: a chunked stream of zeros that never ends, and a length of
    // 1 GiB announced.
    server_.server().Get("/endless.zip", [](const httplib::Request&, httplib::Response& res) {
      // Never calls done: each call writes the same 64 KiB of zeros, so the stream ends only when
      // the client stops reading and write returns false.
      res.set_chunked_content_provider("application/zip", [](size_t, httplib::DataSink& sink) {
        static const std::string zeros(65536, '\0');
        return sink.write(zeros.data(), zeros.size());
      });
    });
    server_.server().Get("/huge.zip", [](const httplib::Request&, httplib::Response& res) {
      // size_t{1} << 30 is the announced length of 1 GiB. The provider ignores its offset and
      // length and writes zeros until the client hangs up.
      res.set_content_provider(size_t{1} << 30, "application/zip", [](size_t, size_t, httplib::DataSink& sink) {
        static const std::string zeros(65536, '\0');
        return sink.write(zeros.data(), zeros.size());
      });
    });
    // httplib tries handlers in registration order, so the two fixed paths above must be
    // registered first, since this pattern would match them too. The captured name is one path
    // segment ending in .zip, and unknown names get 404.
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
      // operator[] inserts an empty body for an unknown name, which is then sent as an empty
      // chunked reply rather than a 404. The body is copied into the provider so that it outlives
      // this handler.
      std::string body = archives_[req.matches[1]];
      res.set_chunked_content_provider("application/zip", [body](size_t offset, httplib::DataSink& sink) {
        // At most 1000 bytes per call, starting from the offset already sent, so a 300000-byte
        // archive goes out in 300 chunks and then done.
        if (offset < body.size()) sink.write(body.data() + offset, std::min<size_t>(1000, body.size() - offset));
        else sink.done();
        return true;
      });
    });
    server_.Start();
    // Prepare checks the manifest's product against this name and reports it as AppName.
    cfg_.ProductName = "brenvoapp";
  }

  // Serves `entries` as NAME.zip; answers its address.
  std::string Serve(const std::string& name, const std::vector<Entry>& entries) {
    // The zip is built on disk, held in archives_ and the file removed, so tmp_ holds nothing but
    // what Prepare leaves there.
    fs::path file = tmp_.path() / "archive.tmp";
    EXPECT_EQ(WriteZip(file, entries), "");
    archives_[name + ".zip"] = ReadFile(file);
    fs::remove(file);
    return server_.url() + "/" + name + ".zip";
  }
  // Serves the signed release `r` as NAME.zip; answers its address.
  std::string ServeRelease(const std::string& name, const testing_update::Release& r) {
    fs::path file = tmp_.path() / "archive.tmp";
    EXPECT_EQ(testing_update::WriteRelease(file, r), "");
    archives_[name + ".zip"] = ReadFile(file);
    fs::remove(file);
    return server_.url() + "/" + name + ".zip";
  }
  // Lists the names in tmp_; an empty list after a call means no staging folder was left.
  std::vector<std::string> Staging() { return SortedNames(tmp_.path()); }

  TempHome home_;
  TempDir tmp_{"brenvo-update"};
  std::map<std::string, std::string> archives_;
  testing_http::LoopbackServer server_;
  core::config::AppConfig cfg_;
};

TEST_F(Updates, PrepareDownloadsAndUnpacksWithProgressInOrder) {
  std::string exe(200000, 'e');
  std::string url = ServeRelease("u", {.files = {{"app/", "", S_IFDIR | 0755},
                                                 {"app/brenvoapp", exe, S_IFREG | 0755},
                                                 {"app/readme.txt", "hi", S_IFREG | 0600}}});
  Reports got;
  // Blanks around the version and the address are trimmed, as the expectations below show. The
  // local version comes from the built-in application version, which these tests expect to read
  // 1.1.0.75.
  auto prepared = Prepare(base::Context::Background(), " 1.1.0.76 ", " " + url + " ", Recorder(got), cfg_);
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_TRUE(*prepared);
  const PreparedUpdate& u = **prepared;
  EXPECT_EQ(u.LocalVersion, "1.1.0.75");
  EXPECT_EQ(u.RemoteVersion, "1.1.0.76");
  EXPECT_EQ(u.DownloadURL, url);
  EXPECT_EQ(u.AppName, "brenvoapp");
  EXPECT_EQ(u.Manifest.Version, "1.1.0.76");
  // StagingDir is the payload folder inside the staging folder, which also keeps the downloaded
  // update.zip.
  fs::path staging = fs::path(u.StagingDir).parent_path();
  EXPECT_EQ(staging.parent_path(), tmp_.path());
  EXPECT_THAT(staging.filename().string(), testing::StartsWith("awg-update-"));
  EXPECT_EQ(u.StagingDir, (staging / "payload").string());
  EXPECT_EQ(Bytes(staging / "payload/app/brenvoapp"), exe);
  // The manifest's modes, not the archive's; the manifest itself is not unpacked.
  EXPECT_EQ(fs::status(staging / "payload/app/brenvoapp").permissions() & fs::perms::all, fs::perms(0755));
  // The archive gave readme.txt mode 0600, yet it comes out 0644.
  EXPECT_EQ(fs::status(staging / "payload/app/readme.txt").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(SortedNames(staging / "payload"), std::vector<std::string>{"app"});
  EXPECT_TRUE(fs::exists(staging / "update.zip"));

  // download 0 .. 100, then extract 0, one report per entry (manifest, signature, folder, two
  // files), 100; never going back.
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(got.front(), (std::pair<std::string, double>{"download", 0}));
  // i stops at the first report that is not a download one, and the download percentages may never
  // decrease on the way.
  size_t i = 0;
  for (; i < got.size() && got[i].first == "download"; ++i) {
    if (i) {
      EXPECT_LE(got[i - 1].second, got[i].second);
    }
  }
  EXPECT_EQ(got[i - 1].second, 100);
  // The rest must be the extract reports: five entries give 100 / 5 = 20 per entry, then one last
  // 100.
  Reports extract(got.begin() + static_cast<long>(i), got.end());
  EXPECT_EQ(extract, (Reports{{"extract", 0}, {"extract", 20}, {"extract", 40}, {"extract", 60}, {"extract", 80},
                              {"extract", 100}, {"extract", 100}}));

  // The executable is found inside the app subfolder of the payload.
  auto found = FindNewExecutable(u.StagingDir, "brenvoapp");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (staging / "payload/app/brenvoapp").string());
}

TEST_F(Updates, WithoutALengthOnlyTheEndsAreReported) {
  ServeRelease("u", {.version = "2.0", .files = {{"brenvoapp", std::string(300000, 'x'), S_IFREG | 0755}}});
  Reports got;
  auto prepared = Prepare(base::Context::Background(), "2.0", server_.url() + "/chunked/u.zip", Recorder(got), cfg_);
  ASSERT_TRUE(prepared && *prepared) << (prepared ? "nothing" : prepared.error().message());
  // With no length known, there is no percentage to give between 0 and 100.
  EXPECT_EQ(Reports(got.begin(), got.begin() + 2), (Reports{{"download", 0}, {"download", 100}}));
  EXPECT_EQ(got[2].first, "extract");
}

// An archive made by a tool that records no Unix modes (as Windows tools do): the executable
// still comes out executable, from the manifest.
TEST_F(Updates, TheExecutableIsExecutableWithoutUnixModesInTheArchive) {
  std::string url = ServeRelease("u", {.files = {{"app/brenvoapp", "#!/bin/sh\necho started\n", 0}, {"app/data", "d", 0}}});
  // A null progress function is accepted.
  auto prepared = Prepare(base::Context::Background(), "1.1.0.76", url, nullptr, cfg_);
  ASSERT_TRUE(prepared && *prepared) << (prepared ? "nothing" : prepared.error().message());
  const std::string exe = (*prepared)->StagingDir + "/app/brenvoapp";
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status((*prepared)->StagingDir + "/app/data").permissions() & fs::perms::all, fs::perms(0644));
  // Running the unpacked script shows that the execute bit taken from the manifest works in
  // practice.
  ChildProcess run({exe});
  EXPECT_EQ(run.Wait(5s), 0);
  EXPECT_EQ(run.Stdout(), "started\n");
}

TEST_F(Updates, NothingToDo) {
  std::string url = ServeRelease("u", {.files = {{"brenvoapp", "x", S_IFREG | 0755}}});
  const std::pair<std::string, std::string> cases[] = {
      {"", url}, {"  ", url}, {"1.1.0.76", ""}, {"1.1.0.75", url}, {"1.1.0.74", url}, {"1.1", url},
  };
  for (const auto& [v, u] : cases) {
    auto prepared = Prepare(base::Context::Background(), v, u, nullptr, cfg_);
    ASSERT_TRUE(prepared) << v;
    EXPECT_FALSE(*prepared) << v;
  }
  // No staging folder is made when there is nothing to do.
  EXPECT_EQ(Staging(), std::vector<std::string>{});
}

// Archives that someone controlling the download address (without the release key) or an older
// release could offer. Each is refused as a whole: nothing stays in the staging area and nothing
// appears outside it.
TEST_F(Updates, HostileArchivesAreRefusedWhole) {
  const std::string exe = "#!/bin/sh\n";
  // The process id keeps this absolute path apart from other runs, and after every case it must
  // not exist.
  const std::string outside = "/tmp/evil-" + std::to_string(::getpid());
  SecretKey other{};
  unsigned char other_pk[32];
  // A second key pair, so that a release can be signed with a key other than the release key.
  crypto_sign_keypair(other_pk, other.data());
  const Entry app{"brenvoapp", exe, S_IFREG | 0755};
  struct Case {
    std::string name;
    std::vector<Entry> raw;  // an unsigned archive when not empty
    testing_update::Release release;
    std::string want;  // error text with <S> for the staging folder
  };
  // In the path cases, climbs and deep resolve to evil in the staging folder, one level above
  // payload, and the message shows that resolved path. An absolute name is reported as given. A
  // symbolic link and a FIFO lie inside payload but are refused for their type.
  const Case cases[] = {
      {"unsigned", {app}, {}, "failed to unzip update: update is not signed: release-manifest.json is missing"},
      {"signature only", {{"release-manifest.sig", std::string(64, 's')}, app}, {},
       "failed to unzip update: update is not signed: release-manifest.json is missing"},
      {"another key", {}, {.files = {app}, .key = other}, "failed to unzip update: update signature is invalid: not signed by the release key"},
      {"manifest changed after signing", {}, {.files = {app}, .edit = [](ReleaseManifest&) {}}, ""},  // filled below
      {"unlisted file", {}, {.files = {app}, .unlisted = {{"app/extra.so", "x"}}},
       "failed to unzip update: update file \"app/extra.so\" is not in the release manifest"},
      {"listed file with another hash", {}, {.files = {app}, .edit = [](ReleaseManifest& m) { m.Files[0].SHA256 = std::string(64, 'a'); }},
       "failed to unzip update: update file \"brenvoapp\" does not match the release manifest"},
      {"listed file with another size", {}, {.files = {app}, .edit = [](ReleaseManifest& m) { m.Files[0].Size += 1; }},
       "failed to unzip update: update file \"brenvoapp\" does not match the release manifest"},
      {"listed file missing", {}, {.files = {app}, .edit = [](ReleaseManifest& m) { m.Files.push_back(m.Files[0]); m.Files[1].Name = "lib.so"; }},
       "failed to unzip update: update file \"lib.so\" is missing from the archive"},
      {"older release", {}, {.version = "1.1.0.70", .files = {app}}, "failed to unzip update: update version 1.1.0.70 is not newer than 1.1.0.75"},
      {"same release", {}, {.version = "1.1.0.75", .files = {app}}, "failed to unzip update: update version 1.1.0.75 is not newer than 1.1.0.75"},
      {"another version than announced", {}, {.version = "1.1.0.77", .files = {app}},
       "failed to unzip update: update is version 1.1.0.77, not the announced 1.1.0.76"},
      {"another product", {}, {.product = "otherapp", .files = {app}}, "failed to unzip update: update is for product \"otherapp\", not \"brenvoapp\""},
      {"climbs", {}, {.files = {app}, .unlisted = {{"../evil", "x", S_IFREG | 0755}}}, "failed to unzip update: illegal file path: <S>/evil"},
      {"deep", {}, {.files = {app}, .unlisted = {{"a/b/../../../evil", "x"}}}, "failed to unzip update: illegal file path: <S>/evil"},
      {"absolute", {}, {.files = {app}, .unlisted = {{outside, "x"}}}, "failed to unzip update: illegal file path: " + outside},
      {"link", {}, {.files = {app}, .unlisted = {{"lib", "/etc/passwd", S_IFLNK | 0777}}}, "failed to unzip update: illegal file path: <S>/payload/lib"},
      {"fifo", {}, {.files = {app}, .unlisted = {{"pipe", "", S_IFIFO | 0644}}}, "failed to unzip update: illegal file path: <S>/payload/pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url;
    std::string want = c.want;
    // Raw cases are served as written, with no manifest or signature. The rest are built by
    // WriteRelease, except one that is built by hand below.
    if (!c.raw.empty()) {
      url = Serve(c.name, c.raw);
    } else if (c.name == "manifest changed after signing") {
      // The signed manifest, then one byte of it changed (a bigger size for the executable).
      std::string text = testing_update::ManifestText(c.release);
      std::string sig = SignManifest(text, c.release.key);
      // The executable "#!/bin/sh\n" is 10 bytes, and "\"size\": 10" is itself 10 characters long,
      // so it becomes "\"size\": 11" while the signature still covers the old text.
      text.replace(text.find("\"size\": 10"), 10, "\"size\": 11");
      url = Serve(c.name, {{"release-manifest.json", text}, {"release-manifest.sig", sig}, app});
      want = "failed to unzip update: update signature is invalid: not signed by the release key";
    } else {
      url = ServeRelease(c.name, c.release);
    }
    // Every release is checked against the announced version 1.1.0.76.
    auto prepared = Prepare(base::Context::Background(), "1.1.0.76", url, nullptr, cfg_);
    ASSERT_FALSE(prepared);
    std::string msg = prepared.error().message();
    // The staging folder's name is random: read it back from the message.
    std::string staging;
    // For a message ending in ": /tmp/d/awg-update-123/evil", the first cut keeps everything up to
    // the slash after the folder name. The second cut drops the text before the first slash,
    // leaving "/tmp/d/awg-update-123".
    if (auto at = msg.find("/awg-update-"); at != std::string::npos) {
      staging = msg.substr(0, msg.find('/', at + 1));
      staging = staging.substr(staging.find('/'));
    }
    if (auto p = want.find("<S>"); p != std::string::npos) want.replace(p, 3, staging);
    EXPECT_EQ(msg, want);
    // Refused as a whole: the staging folder is gone, and nothing was written outside it.
    EXPECT_EQ(Staging(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(outside));
  }

  // Version 9 is newer than the local one, so these cases reach the download; the missing archive
  // gets 404 from the handler above.
  auto missing = Prepare(base::Context::Background(), "9", server_.url() + "/none.zip", nullptr, cfg_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to download update: download failed with status 404");
  // A body that is not a zip fails when the archive is opened.
  archives_["junk.zip"] = "not a zip";
  auto junk = Prepare(base::Context::Background(), "9", server_.url() + "/junk.zip", nullptr, cfg_);
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().message(), testing::StartsWith("failed to unzip update: open "));
  // The connection to this address fails, and the error quotes the address.
  auto refused = Prepare(base::Context::Background(), "9", "http://127.0.0.1:1/u.zip", nullptr, cfg_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), testing::StartsWith("failed to download update: Get \"http://127.0.0.1:1/u.zip\": "));
  EXPECT_EQ(Staging(), std::vector<std::string>{});
}

// Bytes this process has written so far (the kernel's count of write calls).
int64_t BytesWritten() {
  // wchar counts the bytes passed to write calls, whether or not they reached a disk; -1 is
  // returned if that line is absent.
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  // Each line reads "key: value", so the key read includes the colon.
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

// Archives and downloads meant to fill the disk or the memory: each refused after reading or
// writing little, as the kernel's count of this process's written bytes shows.
TEST_F(Updates, BombsAndOversizedDownloadsAreCutShort) {
  // 300 << 20 bytes is 300 MiB, far more than the 8 MiB a refusal may write.
  constexpr int64_t kBomb = int64_t{300} << 20;
  const Entry app{"brenvoapp", "#!/bin/sh\n", S_IFREG | 0755};
  // The manifest lists lib.so with 10 bytes; the archive holds 300 MiB of zeros under that name.
  {
    fs::path file = tmp_.path() / "archive.tmp";
    std::string manifest = testing_update::ManifestText({.files = {{"lib.so", "#!/bin/sh\n"}}});
    ASSERT_EQ(WriteZip(file, {{"release-manifest.json", manifest},
                              {"release-manifest.sig", SignManifest(manifest, testing_update::TestKey())},
                              {"lib.so", "", S_IFREG | 0644, kBomb}}),
              "");
    archives_["listed-bomb.zip"] = ReadFile(file);
    fs::remove(file);
  }
  std::vector<Entry> many;
  // 1100 empty files that the manifest does not list; the entry count over 1024 is refused before
  // any of them is found unlisted.
  for (int i = 0; i < 1100; ++i) many.push_back({"f" + std::to_string(i), ""});
  struct Case {
    std::string name;
    std::string url;
    UpdateLimits limits;
    std::string want;
  };
  // The default limits show in the messages: 1048576 bytes for the manifest and 268435456 (256
  // MiB) for a download. The endless stream gets a download limit of 1 << 20 = 1 MiB so that it is
  // cut short quickly. The manifest bomb is refused on size before its signature is looked at.
  const Case cases[] = {
      {"unsigned bomb", Serve("unsigned-bomb", {{"brenvoapp", "", S_IFREG | 0755, kBomb}}), {},
       "failed to unzip update: update is not signed: release-manifest.json is missing"},
      {"manifest bomb", Serve("manifest-bomb", {{"release-manifest.json", "", S_IFREG | 0644, kBomb}, {"release-manifest.sig", std::string(64, 's')}}), {},
       "failed to unzip update: release-manifest.json is larger than 1048576 bytes"},
      {"signed small, archived huge", server_.url() + "/listed-bomb.zip", {},
       "failed to unzip update: update file \"lib.so\" does not match the release manifest"},
      {"too many entries", ServeRelease("many", {.files = {app}, .unlisted = many}), {}, "failed to unzip update: archive has more than 1024 entries"},
      {"announced too long", server_.url() + "/huge.zip", {}, "failed to download update: update download is larger than 268435456 bytes"},
      {"streamed too long", server_.url() + "/endless.zip", {.download = 1 << 20}, "failed to download update: update download is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = BytesWritten();
    // kAppVersion is passed only to reach the limits argument.
    auto prepared = Prepare(base::Context::Background(), "1.1.0.76", c.url, nullptr, cfg_, core::version::kAppVersion, c.limits);
    const int64_t written = BytesWritten() - before;
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), c.want);
    // Writing out a 300 MiB entry or a 1 GiB download would pass this bound many times over.
    EXPECT_LT(written, int64_t{8} << 20) << "bytes written while refusing";
    EXPECT_EQ(Staging(), std::vector<std::string>{});
  }
}

TEST(FindNewExecutable, Rules) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, mode_t>> files;  // "dir/" for folders
    std::string preferred, want;
  };
  // The preferred name wins at its level even without an execute bit, and a -dev suffix on it is
  // dropped in any case of letters. Otherwise the first executable by sorted name is chosen. Files
  // at the top are tried before subfolders, and having no executable at all is an error.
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
      // A trailing slash makes a folder, whose mode is left as made.
      if (f.back() == '/') {
        fs::create_directories(dir.path() / f);
        continue;
      }
      std::ofstream(dir.path() / f) << "x";
      // The mode is set after writing, so 0644 leaves the file without an execute bit.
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

TEST(ReleaseManifest, OnlyAPlainListOfFilesIsAccepted) {
  const std::string hash(64, 'a');
  // Builds a manifest object from a head, with product and version by default, and the text of the
  // file entries.
  auto manifest = [&](const std::string& files, const std::string& head = R"("product":"p","version":"1")") {
    return "{" + head + ",\"files\":[" + files + "]}";
  };
  // Builds one file entry. Marshal quotes and escapes the name as JSON, and an empty sha stands
  // for 64 'a' characters.
  auto file = [&](const std::string& name, int64_t size = 1, const std::string& mode = "0644", const std::string& sha = "") {
    return R"({"name":)" + base::json::Marshal(name) + R"(,"size":)" + std::to_string(size) + R"(,"mode":")" + mode +
           R"(","sha256":")" + (sha.empty() ? hash : sha) + R"("})";
  };
  // Names in nested folders are accepted.
  EXPECT_TRUE(ParseManifest(manifest(file("app/brenvoapp", 5, "0755") + "," + file("app/lib/x.so"))));
  // In the backslash case, the name a\b appears in the message with its backslash doubled. Sizes
  // of 400 MiB and 200 MiB pass one by one but make 600 MiB together, over 536870912 (512 MiB), an
  // error without the invalid-manifest prefix. Upper-case or short hashes, modes such as 0777 or
  // 4755, and the release manifest's own name are all refused.
  const std::pair<std::string, std::string> bad[] = {
      {manifest(file("a"), R"("version":"1")"), "release manifest is invalid: no product"},
      {manifest(file("a"), R"("product":"p")"), "release manifest is invalid: no version"},
      {manifest(""), "release manifest is invalid: no files"},
      {manifest(file("../a")), "release manifest is invalid: file name \"../a\""},
      {manifest(file("/etc/a")), "release manifest is invalid: file name \"/etc/a\""},
      {manifest(file("a//b")), "release manifest is invalid: file name \"a//b\""},
      {manifest(file("a/./b")), "release manifest is invalid: file name \"a/./b\""},
      {manifest(file("a/")), "release manifest is invalid: file name \"a/\""},
      {manifest(file("a\\b")), "release manifest is invalid: file name \"a\\\\b\""},
      {manifest(file("release-manifest.json")), "release manifest is invalid: file name \"release-manifest.json\""},
      {manifest(file("a") + "," + file("a")), "release manifest is invalid: \"a\" is listed twice"},
      {manifest(file("a") + "," + file("a/b")), "release manifest is invalid: \"a\" is a file and a folder"},
      {manifest(file("a", -1)), "release manifest is invalid: size of \"a\""},
      {manifest(file("a", int64_t{400} << 20) + "," + file("b", int64_t{200} << 20)), "release files are larger than 536870912 bytes together"},
      {manifest(file("a", 1, "4755")), "release manifest is invalid: mode \"4755\" of \"a\""},
      {manifest(file("a", 1, "0777")), "release manifest is invalid: mode \"0777\" of \"a\""},
      {manifest(file("a", 1, "0644", std::string(64, 'A'))), "release manifest is invalid: sha256 of \"a\""},
      {manifest(file("a", 1, "0644", "ab")), "release manifest is invalid: sha256 of \"a\""},
      {"[]", "release manifest is invalid: json: cannot unmarshal array into Go value of type struct"},
  };
  for (const auto& [text, want] : bad) {
    auto got = ParseManifest(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

// The payload is checked again just before the script is written: a file changed, added or turned
// into a link since it was unpacked stops the update.
TEST_F(Updates, LaunchReplacementRefusesAPayloadChangedSinceItWasChecked) {
  // The executable in each release carries this test binary's own file name.
  const std::string own = fs::path(*platform::ExecutablePath()).filename();
  struct Case {
    std::string name;
    std::function<void(const fs::path& payload)> change;
    std::string want;
  };
  // Each change is made in the payload after Prepare has checked it: a byte appended, a mode
  // changed, a file added, a file swapped for a link (no longer a plain listed file), and a file
  // removed.
  const Case cases[] = {
      {"appended", [&](const fs::path& p) { std::ofstream(p / own, std::ios::app) << "!"; },
       "update file \"" + own + "\" does not match the release manifest"},
      {"mode", [&](const fs::path& p) { fs::permissions(p / "data", fs::perms(0666)); }, "update file \"data\" does not match the release manifest"},
      {"added", [](const fs::path& p) { std::ofstream(p / "extra") << "x"; }, "update file \"extra\" is not in the release manifest"},
      {"link", [](const fs::path& p) { fs::remove(p / "data"); fs::create_symlink("/etc/passwd", p / "data"); },
       "update file \"data\" is not in the release manifest"},
      {"removed", [](const fs::path& p) { fs::remove(p / "data"); }, "update files are missing from the staging folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = Prepare(base::Context::Background(), "9",
                            ServeRelease(c.name, {.version = "9", .files = {{own, "#!/bin/sh\n", S_IFREG | 0755}, {"data", "d"}}}), nullptr, cfg_);
    ASSERT_TRUE(prepared && *prepared) << (prepared ? "nothing" : prepared.error().message());
    c.change((*prepared)->StagingDir);
    base::Error err = LaunchReplacement(*prepared, {});
    EXPECT_EQ(err.message(), c.want);
    // When the check fails, the staging folder is removed.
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
  // A quote and a $1 in the executable's name catch any unquoted use of it in the script.
  const std::string exe_name = "brenvo 'app' $1";
  fs::create_directories(src / "sub");
  fs::create_directories(dest);
  // The new version writes its arguments next to itself.
  std::ofstream(src / exe_name) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/started\"\n";
  // The script must set the execute bit itself, because the file is written without one.
  fs::permissions(src / exe_name, fs::perms(0644));  // the script makes it executable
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
  // An empty last argument must survive as an argument of its own.
  plan.args = {"--headless", odd, ""};
  fs::path script = temp / "apply-update.sh";
  std::ofstream(script) << ReplacementScript(plan, script);

  // The install folder's executable is a copy of sleep that runs 1.5 s, longer than the 200 ms
  // pause plus the 800 ms check.
  ChildProcess running({(dest / exe_name).string(), "1.5"});
  ASSERT_TRUE(running.started());
  std::this_thread::sleep_for(200ms);
  ChildProcess sh({"/bin/sh", script.string()});
  // Still waiting while the stand-in runs.
  EXPECT_FALSE(sh.Wait(800ms).has_value());
  EXPECT_FALSE(fs::exists(dest / "started"));
  ASSERT_EQ(running.Wait(5s), 0);
  ASSERT_EQ(sh.Wait(10s), 0) << sh.Stderr();

  // The new version may start after the script has returned, so the test polls for it.
  EXPECT_TRUE(Eventually([&] { return fs::exists(dest / "started"); }, 5s));
  // The new version prints one line per argument, and the empty argument gives the last blank
  // line.
  EXPECT_EQ(ReadFile(dest / "started"), "--headless\n" + odd + "\n\n");
  EXPECT_EQ(ReadFile(dest / "sub" / "data"), "new data");
  EXPECT_EQ(ReadFile(dest / "userdata.json"), "{}");
  // The older executable is gone, while userdata.json stays.
  EXPECT_FALSE(fs::exists(dest / "old-name"));
  // The desktop entry is copied from linkEntry to link, and the link's folder is made for it.
  EXPECT_EQ(ReadFile(desktop / "brenvoapp.desktop"), "[Desktop Entry]\n");
  // The script deletes itself, and the staging folder goes later, so it is polled for up to 8 s.
  EXPECT_FALSE(fs::exists(script));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(temp); }, 8s)) << "the staging folder stays";
  EXPECT_TRUE(fs::exists(root.path()));
}

}  // namespace
