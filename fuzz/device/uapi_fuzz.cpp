// The UAPI socket protocol: framing, "set=1" lines and "get=1" on whatever state they leave.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_doubles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace device;
  DeviceCore& dev = fuzzing::FuzzDevice();
  if (size > 60000) return 0;  // must fit the socket buffer
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) return 0;
  int big = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  if (size) (void)!::send(sv[0], data, size, MSG_NOSIGNAL);
  ::shutdown(sv[0], SHUT_WR);
  dev.UapiHandle(sv[1]);
  ::close(sv[0]);
  ::close(sv[1]);
  // The same text as one set operation, then a dump; peers are dropped so the state stays small.
  (void)dev.UapiSet(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)dev.UapiGet();
  if (dev.PeerCount() > 64) (void)dev.UapiSet("replace_peers=true\n");
  return 0;
}
