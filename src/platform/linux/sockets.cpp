/*
 * Opens sockets with close-on-exec so started programs do not inherit them, and wraps close and
 * errno text.
 */
#include "platform/sockets.h"

#include "base/error.h"

#include <sys/socket.h>
#include <unistd.h>

namespace platform {

SocketHandle OpenSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

void CloseSocket(SocketHandle s) { ::close(s); }

std::string SocketErrorText(int code) { return base::ErrnoText(code); }

}  // namespace platform
