// The single-instance lock: a lock file and a unix socket in a folder of the test's own.
#include "platform/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Makes a unique directory from the XXXXXX template under /tmp and removes it, with everything in
// it, on destruction.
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
  // The nested folders do not exist yet. Take is expected to create them with mode 0700.
  std::string folder = dir.path + "/run/nested";
  auto first = SingleInstanceLock::Take(folder, kId);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(*first);
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The 0777 mask drops the file-type bits so only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::atomic<int> shown = 0;
  // Once Serve succeeds, each notification runs the callback, so shown counts them. It is atomic
  // because the callback may run on another thread.
  ASSERT_FALSE((*first)->Serve([&] { ++shown; }));

  auto second = SingleInstanceLock::Take(folder, kId);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second) << "two holders of one lock";
  // shown is checked right after the two calls, so each NotifyRunningCopy is expected to return
  // only once the holder has run the callback.
  EXPECT_FALSE(SingleInstanceLock::NotifyRunningCopy(folder, kId));
  EXPECT_FALSE(SingleInstanceLock::NotifyRunningCopy(folder, kId));
  EXPECT_EQ(shown, 2);

  // Destroying the lock through the unique pointer is expected to remove folder/<id>.sock and free
  // the lock for the next Take.
  first->reset();  // the holder ends: socket gone, lock free
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + kId + ".sock"));
  auto third = SingleInstanceLock::Take(folder, kId);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(*third);
}

TEST(SingleInstanceLockTest, AStaleSocketFileIsReplaced) {
  TempDir dir;
  // Leaves a regular file where the socket belongs. Take and Serve are expected to replace it, and
  // the notification below proves the new socket answers.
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
  // The lock is taken but never served, so nothing answers. The 200 ms limit keeps the wait short.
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

  // A raw client on the lock's socket, speaking outside NotifyRunningCopy.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir.path + "/" + kId + ".sock";
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Sends a line that is not a recognised request. The holder is expected to close the connection
  // without a reply, so read returns 0 for end of file.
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
  // A folder cannot be created beneath a regular file, so Take must fail rather than report the
  // lock as held.
  auto lock = SingleInstanceLock::Take(dir.path + "/file/run", kId);
  EXPECT_FALSE(lock.ok());
}

}  // namespace
}  // namespace platform
