/*
 * Stream helpers over a Unix-domain socketpair: MakeStreamPair opens both ends, SendAll loops
 * until every byte is sent, ReadSome and CloseEnd wrap recv and close.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "device/stream_pair.h"

namespace device::testing {

StreamPair MakeStreamPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  return {sv[0], sv[1]};
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; EINTR retries.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long ReadSome(int fd, char* buf, size_t size) { return ::recv(fd, buf, size, 0); }

void CloseEnd(int fd) { ::close(fd); }

}  // namespace device::testing
