/*
 * Sets up a loopback server's listening socket: address reuse before bind, and the length of its
 * accept queue after.
 */
#include "shell/linux_listen.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/format.h"

namespace shell {

void PrepareListenSocket(int fd) {
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

base::Error SetListenBacklog(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) return base::Errorf("listen: %s", base::ErrnoText(errno));
  return {};
}

}  // namespace shell
