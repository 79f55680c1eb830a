/*
 * Opens the TUN device. ProbeTunDevice only checks that it opens and returns the errno, or 0.
 * OpenTun attaches a descriptor to a named interface.
 */
#include "platform/tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/files.h"

namespace platform {

int ProbeTunDevice() {
  int fd = ::open(kTunDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

base::Result<int> OpenTun(const std::string& kernel_name, bool nonblocking) {
  int fd = ::open(kTunDevice, O_RDWR | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
  if (fd < 0) return MakeFileError("open", kTunDevice, errno);
  ifreq ifr{};
  // IFF_NO_PI passes bare IP packets with no packet-info header in front.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The name is cut to IFNAMSIZ-1 bytes and stays zero-terminated because ifr starts zeroed.
  std::strncpy(ifr.ifr_name, kernel_name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return base::Errorf("attach %s: %s", kernel_name, base::ErrnoText(err));
  }
  return fd;
}

}  // namespace platform
