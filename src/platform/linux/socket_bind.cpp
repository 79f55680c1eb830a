/*
 * Ties a socket to one network interface by index with SO_BINDTOIFINDEX, returning the errno text
 * on failure.
 */
#include "platform/socket_bind.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/files.h"

namespace platform {

base::Error BindSocketToInterface(int fd, uint32_t ifindex) {
  int value = static_cast<int>(ifindex);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) return base::Error(ErrnoText(errno));
  return {};
}

}  // namespace platform
