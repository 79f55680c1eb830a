// The window shell's parts that need no display: the single-instance lock, the page address and
// browser address checks, and the worker pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "shell/single_instance.h"
#include "shell/window.h"
#include "shell/worker_pool.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/brenvo-lock-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

constexpr char kId[] = "brenvoapp-desktop-single-instance";

TEST(SingleInstanceLockTest, SecondTakerIsToldAndTheHolderComesForward) {
  TempDir dir;
  std::string folder = dir.path + "/run/nested";
  auto first = SingleInstanceLock::Take(folder, kId);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(*first);
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::atomic<int> shown = 0;
  ASSERT_FALSE((*first)->Serve([&] { ++shown; }));

  auto second = SingleInstanceLock::Take(folder, kId);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second) << "two holders of one lock";
  EXPECT_FALSE(SingleInstanceLock::NotifyRunningCopy(folder, kId));
  EXPECT_FALSE(SingleInstanceLock::NotifyRunningCopy(folder, kId));
  EXPECT_EQ(shown, 2);

  first->reset();  // the holder ends: socket gone, lock free
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + kId + ".sock"));
  auto third = SingleInstanceLock::Take(folder, kId);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(*third);
}

TEST(SingleInstanceLockTest, AStaleSocketFileIsReplaced) {
  TempDir dir;
  std::ofstream(dir.path + "/" + kId + ".sock") << "left by a copy that crashed";
  auto lock = SingleInstanceLock::Take(dir.path, kId);
  ASSERT_TRUE(lock.ok() && *lock);
  std::atomic<int> shown = 0;
  ASSERT_FALSE((*lock)->Serve([&] { ++shown; }));
  EXPECT_FALSE(SingleInstanceLock::NotifyRunningCopy(dir.path, kId));
  EXPECT_EQ(shown, 1);
}

TEST(SingleInstanceLockTest, AHolderThatDoesNotAnswerIsReportedAfterTheLimit) {
  TempDir dir;
  auto lock = SingleInstanceLock::Take(dir.path, kId);  // held, but not serving
  ASSERT_TRUE(lock.ok() && *lock);
  base::Error err = SingleInstanceLock::NotifyRunningCopy(dir.path, kId, 200ms);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::HasSubstr("cannot reach the running copy"));
}

TEST(SingleInstanceLockTest, OtherRequestsAreIgnored) {
  TempDir dir;
  auto lock = SingleInstanceLock::Take(dir.path, kId);
  ASSERT_TRUE(lock.ok() && *lock);
  std::atomic<int> shown = 0;
  ASSERT_FALSE((*lock)->Serve([&] { ++shown; }));

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir.path + "/" + kId + ".sock";
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "quit\n", 5), 5);
  char buf[8];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0) << "answered a request that is not one";
  ::close(fd);
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(SingleInstanceLock::NotifyRunningCopy(dir.path, kId));  // still serving
  EXPECT_EQ(shown, 1);
}

TEST(SingleInstanceLockTest, AnUnusableFolderIsAnError) {
  TempDir dir;
  std::ofstream(dir.path + "/file") << "x";
  auto lock = SingleInstanceLock::Take(dir.path + "/file/run", kId);
  EXPECT_FALSE(lock.ok());
}

TEST(PagePathTest, AddressesMapToFilesOfThePage) {
  struct Case {
    const char* uri;
    std::optional<std::string> want;
  } cases[] = {
      {"app://main/index.html", "index.html"},
      {"app://main/", "index.html"},
      {"app://main", "index.html"},
      {"app://main/assets/index-1a2b.js", "assets/index-1a2b.js"},
      {"APP://Main/assets/a.css", "assets/a.css"},
      {"app://main/fonts/Wix%20Madefor.ttf", "fonts/Wix Madefor.ttf"},
      {"app://main/index.html?x=1#/login", "index.html"},
      {"app://main/%2e%2e/secret", "secret"},  // dot segments end at the root
      {"app://main/bad%zzescape", std::nullopt},
      {"app://other/index.html", std::nullopt},
      {"http://main/index.html", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"not an address", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PagePathFor(c.uri), c.want) << c.uri;
}

TEST(BrowserURLTest, OnlyWebAndMailAddressesOpen) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://brenvo.example/pay?x=1", true},
      {"http://brenvo.example", true},
      {"HTTPS://BRENVO.EXAMPLE/", true},
      {"mailto:support@brenvo.example", true},
      {"https://", false},
      {"http:///path-only", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"ftp://brenvo.example/file", false},
      {"app://main/index.html", false},
      {"brenvo.example", false},
      {" https://brenvo.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBrowserURLAllowed(c.url), c.allowed) << c.url;
}

TEST(WorkerPoolTest, CallsRunAtTheSameTime) {
  constexpr int kCalls = 8;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, met = 0;
  {
    WorkerPool pool;
    for (int i = 0; i < kCalls; ++i)
      pool.Submit([&] {
        std::unique_lock l(mu);
        ++inside;
        cv.notify_all();
        if (cv.wait_for(l, 5s, [&] { return inside == kCalls; })) ++met;
        cv.notify_all();
      });
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return met == kCalls; })) << "only " << inside << " ran at once";
  }
}

TEST(WorkerPoolTest, BeyondTheCapCallsQueue) {
  std::atomic<int> running = 0, most = 0, done = 0;
  {
    WorkerPool pool(2);
    for (int i = 0; i < 6; ++i)
      pool.Submit([&] {
        int now = ++running;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(20ms);
        --running;
        ++done;
      });
    for (int i = 0; i < 500 && done < 6; ++i) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(done, 6);
  EXPECT_LE(most, 2);
}

}  // namespace
}  // namespace shell
