// The send path's random generator after fork (Linux; Windows does not fork).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "device/obfuscation/obfuscation.h"

namespace device::obfuscation {
namespace {

TEST(ObfuscationTest, ForkedChildDrawsOtherRandomBytesThanItsParent) {
  uint8_t warm[16];
  ASSERT_TRUE(CryptoRandom(warm, sizeof(warm)));  // the parent's generator holds unserved bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t mine[32];
    bool ok = CryptoRandom(mine, sizeof(mine)) && write(fds[1], mine, sizeof(mine)) == sizeof(mine);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  uint8_t child[32], parent[32];
  ASSERT_EQ(read(fds[0], child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(CryptoRandom(parent, sizeof(parent)));
  EXPECT_NE(std::memcmp(child, parent, sizeof(child)), 0);
}

}  // namespace
}  // namespace device::obfuscation
