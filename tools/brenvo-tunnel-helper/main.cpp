// brenvo-tunnel-helper --socket-fd N --parent PID: the privileged part of the program for desktop
// users. It holds cap_net_admin and cap_net_raw as file capabilities, keeps nothing else, never
// runs a program of its own, and serves the program that started it over the inherited socket N
// (see src/tunnelhelper/protocol.h). It is not meant to be started by hand.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/strconv.h"
#include "tunnelhelper/server.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: brenvo-tunnel-helper --socket-fd N --parent PID (started by the program)\n");
  return 2;
}

// Closes every descriptor but the standard ones and the socket.
void CloseOthers(int keep) {
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "--socket-fd") != 0 || std::strcmp(argv[3], "--parent") != 0) return Usage();
  auto fd = base::ParseUint(argv[2], 16);
  auto parent = base::ParseUint(argv[4], 31);
  if (!fd || !parent || *fd < 3 || *parent < 1) return Usage();
  int sock = static_cast<int>(*fd);
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    std::fprintf(stderr, "brenvo-tunnel-helper: descriptor %d is not the program's socket\n", sock);
    return 2;
  }
  CloseOthers(sock);
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  return tunnelhelper::RunHelper(sock, static_cast<pid_t>(*parent));
}
