/*
 * Tests the tunnel's undo journal, starting with the text format: every entry kind round-trips,
 * and malformed or cut-off text is rejected. Record writes the file with private permissions, and
 * Done with all ids removes it. Replay undoes a dead process's changes and deletes the journal. It
 * leaves alone a journal still held by another live process or by the same Journal object, and it
 * discards a journal it cannot parse.
 */
#include "hoststate/journal.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace hoststate {
namespace {

// One entry of every kind, with a gap in the ids from 3 to 9. The content holds a space, a NUL and
// a 0xFF byte, and a path has a space, so the encoding must carry any byte.
std::vector<std::pair<uint64_t, JournalEntry>> Sample() {
  JournalEntry link{.kind = JournalEntry::Kind::kLink, .ifname = "brenvo0"};
  JournalEntry addr{.kind = JournalEntry::Kind::kAddress, .ifname = "brenvo0", .prefix = *base::IpPrefix::Parse("fd09::2/128")};
  JournalEntry route{.kind = JournalEntry::Kind::kRoute, .ifname = "eth0"};
  route.route.dst = *base::IpPrefix::Parse("198.51.100.7/32");
  route.route.gateway = *base::IpAddr::Parse("10.77.0.1");
  route.route.metric = 7;
  JournalEntry hole{.kind = JournalEntry::Kind::kRoute};
  hole.route.dst = *base::IpPrefix::Parse("::/0");
  hole.route.blackhole = true;
  hole.route.table = 1000;
  JournalEntry dns{.kind = JournalEntry::Kind::kDnsFile, .path = "/etc/resolv.conf", .content = std::string("a b\n\0\xff", 6), .existed = true};
  JournalEntry absent{.kind = JournalEntry::Kind::kDnsFile, .path = "/tmp/x y", .existed = false};
  JournalEntry resolved{.kind = JournalEntry::Kind::kResolvedLink, .ifname = "brenvo0"};
  return {{1, link}, {2, addr}, {3, route}, {9, hole}, {10, dns}, {11, absent}, {12, resolved}};
}

// Compares the fields that Sample sets, one by one.
bool Same(const JournalEntry& a, const JournalEntry& b) {
  return a.kind == b.kind && a.ifname == b.ifname && a.prefix == b.prefix && a.route == b.route && a.path == b.path &&
         a.content == b.content && a.existed == b.existed;
}

TEST(JournalText, RoundTripsEveryKind) {
  auto entries = Sample();
  auto parsed = ParseJournal(SerializeJournal("boot-1", entries));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->boot_id, "boot-1");
  ASSERT_EQ(parsed->entries.size(), entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    EXPECT_EQ(parsed->entries[i].first, entries[i].first);
    EXPECT_TRUE(Same(parsed->entries[i].second, entries[i].second)) << i;
  }
}

TEST(JournalText, RejectsMalformedFiles) {
  std::string good = SerializeJournal("b", Sample());
  const char* cases[] = {
      "",
      "brenvo-tunnel-journal 2\nboot 62\n",
      "brenvo-tunnel-journal 1\n",
      "brenvo-tunnel-journal 1\nboot 62\n1 link 6\n",             // odd hex
      "brenvo-tunnel-journal 1\nboot 62\n1 link zz\n",            // not hex
      "brenvo-tunnel-journal 1\nboot 62\nx link 61\n",            // id
      "brenvo-tunnel-journal 1\nboot 62\n1 bogus 61\n",           // kind
      "brenvo-tunnel-journal 1\nboot 62\n1 addr 61 10.0.0.1/33\n",  // prefix
      "brenvo-tunnel-journal 1\nboot 62\n1 route 61 10.0.0.0/8 fd00::1 254 0 3 0\n",  // family mix
      "brenvo-tunnel-journal 1\nboot 62\n1 route 61 10.0.0.0/8 - 254 0 300 0\n",      // protocol
      "brenvo-tunnel-journal 1\nboot 62\n1 dnsfile 1 7265 -\n",   // relative path
      "brenvo-tunnel-journal 1\nboot 62\n1 link 61",              // no line end
  };
  for (const char* c : cases) EXPECT_FALSE(ParseJournal(c).ok()) << c;
  // A good file cut short by three bytes must also fail, so a cut-off file never passes as valid.
  EXPECT_FALSE(ParseJournal(good.substr(0, good.size() - 3)).ok());
}

class JournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/brenvo-journal-test-" + std::to_string(getpid());
    path_ = dir_ + "/state/tunnel.journal";
  }
  void TearDown() override { (void)!system(("rm -rf " + dir_).c_str()); }
  std::string dir_, path_;
};

TEST_F(JournalFile, RecordsBeforeAndStrikesOffAfter) {
  Journal j(path_);
  JournalEntry dns{.kind = JournalEntry::Kind::kDnsFile, .path = dir_ + "/resolv.conf", .content = "old\n", .existed = true};
  auto id = j.Record({dns});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto text = platform::ReadFile(path_);
  ASSERT_TRUE(text.ok());
  auto parsed = ParseJournal(*text);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->entries.size(), 1u);
  // The state folder is created 0700 and the journal file 0600.
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(j.Done({*id}).ok());
  EXPECT_FALSE(platform::ReadFile(path_).ok());
}

TEST_F(JournalFile, ReplayRestoresAFileAndRemovesTheJournal) {
  std::string resolv = dir_ + "/resolv.conf", fresh = dir_ + "/created.conf";
  ASSERT_FALSE(platform::MakeDirs(dir_, 0700));
  ASSERT_FALSE(platform::WriteFileAtomic(resolv, "tunnel's\n"));
  ASSERT_FALSE(platform::WriteFileAtomic(fresh, "tunnel's\n"));
  {
    Journal j(path_);
    // One entry restores old content; the other records a file that did not exist before, which
    // Replay deletes.
    ASSERT_TRUE(j.Record({{.kind = JournalEntry::Kind::kDnsFile, .path = resolv, .content = "previous\n", .existed = true},
                          {.kind = JournalEntry::Kind::kDnsFile, .path = fresh, .existed = false}})
                    .ok());
  }  // the process "dies" with the journal written
  // A fresh Journal on the same path plays the next process after the crash.
  ASSERT_TRUE(Journal(path_).Replay().ok());
  EXPECT_EQ(platform::ReadFile(resolv).value_or(""), "previous\n");
  EXPECT_FALSE(platform::ReadFile(fresh).ok());
  EXPECT_FALSE(platform::ReadFile(path_).ok());
  EXPECT_TRUE(Journal(path_).Replay().ok()) << "a missing journal is nothing to do";
}

TEST_F(JournalFile, RefusesAFolderOpenToOthersOrASymlink) {
  ASSERT_FALSE(platform::MakeDirs(dir_ + "/open", 0777));
  // The chmod sets 0777 after MakeDirs because the umask can clear bits from the mode MakeDirs was
  // given.
  chmod((dir_ + "/open").c_str(), 0777);
  JournalEntry e{.kind = JournalEntry::Kind::kLink, .ifname = "x"};
  EXPECT_FALSE(Journal(dir_ + "/open/j").Record({e}).ok());
  ASSERT_FALSE(platform::MakeDirs(dir_ + "/real", 0700));
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
  // A journal folder reached through a symlink is refused as well.
  EXPECT_FALSE(Journal(dir_ + "/link/j").Record({e}).ok());
}

TEST_F(JournalFile, AJournalWhoseTunnelIsUpIsNotReplayed) {
  std::string resolv = dir_ + "/resolv.conf";
  ASSERT_FALSE(platform::MakeDirs(dir_, 0700));
  ASSERT_FALSE(platform::WriteFileAtomic(resolv, "tunnel's\n"));
  JournalEntry dns{.kind = JournalEntry::Kind::kDnsFile, .path = resolv, .content = "previous\n", .existed = true};
  // Through the pipe the child reports whether its Record worked, so the parent goes on only after
  // the journal exists.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {  // a second process with a tunnel up
    Journal j(path_);
    char ok = j.Record({dns}).ok() ? 'k' : 'e';
    (void)!write(ready[1], &ok, 1);
    // The child blocks until it is killed, keeping its journal live.
    for (;;) pause();
  }
  // Kills and reaps the child if a failed ASSERT returns early; setting pid to -1 turns this off
  // once the child has been reaped by hand.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } guard{child};
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  ASSERT_EQ(got, 'k');
  // Replay succeeds, but it leaves both the file and the change alone while the recording process
  // lives.
  EXPECT_TRUE(Journal(path_).Replay().ok());
  EXPECT_EQ(platform::ReadFile(resolv).value_or(""), "tunnel's\n") << "undid a live tunnel's change";
  EXPECT_TRUE(platform::ReadFile(path_).ok());
  EXPECT_FALSE(Journal(path_).Record({dns}).ok()) << "two tunnels recorded into one journal";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  guard.pid = -1;
  // Once the child is gone, its journal is replayed like a crashed one.
  EXPECT_TRUE(Journal(path_).Replay().ok());
  EXPECT_EQ(platform::ReadFile(resolv).value_or(""), "previous\n");

  // In one process: the journal of its own running tunnel is left to that tunnel.
  Journal own(path_);
  ASSERT_TRUE(own.Record({dns}).ok());
  // Replay through the recording Journal itself keeps the entry; Clear then removes the file.
  EXPECT_TRUE(own.Replay().ok());
  EXPECT_TRUE(platform::ReadFile(path_).ok());
  EXPECT_TRUE(own.Clear().ok());
  EXPECT_FALSE(platform::ReadFile(path_).ok());
}

TEST_F(JournalFile, AnUnreadableJournalIsDiscarded) {
  ASSERT_FALSE(platform::MakeDirs(dir_ + "/state", 0700));
  ASSERT_FALSE(platform::WriteFileAtomic(path_, "garbage", 0600));
  // Replay reports success and deletes the unparseable file instead of failing on it.
  EXPECT_TRUE(Journal(path_).Replay().ok());
  EXPECT_FALSE(platform::ReadFile(path_).ok());
}

}  // namespace
}  // namespace hoststate
