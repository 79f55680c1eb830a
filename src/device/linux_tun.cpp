#include "device/linux_tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace device {

namespace {
base::Error SysErr(const char* what) { return base::Errorf("%s: %s", what, std::strerror(errno)); }
}  // namespace

base::Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return base::Errorf("invalid interface name %q", name);
  std::unique_ptr<LinuxTun> t(new LinuxTun());
  t->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (t->fd_ < 0) return SysErr("open /dev/net/tun");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(t->fd_, TUNSETIFF, &ifr) < 0) return SysErr("TUNSETIFF");
  t->name_ = ifr.ifr_name;
  int fl = ::fcntl(t->fd_, F_GETFL);
  if (fl < 0 || ::fcntl(t->fd_, F_SETFL, fl | O_NONBLOCK) < 0) return SysErr("set TUN non-blocking");
  t->event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->event_fd_ < 0) return SysErr("eventfd");
  t->ctl_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (t->ctl_fd_ < 0) return SysErr("socket");
  t->ifindex_ = static_cast<int>(if_nametoindex(t->name_.c_str()));
  if (mtu > 0) {
    ifreq m{};
    std::strncpy(m.ifr_name, t->name_.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    if (::ioctl(t->ctl_fd_, SIOCSIFMTU, &m) < 0) return SysErr("set MTU");
  }
  return t;
}

LinuxTun::~LinuxTun() {
  if (fd_ >= 0) ::close(fd_);
  if (event_fd_ >= 0) ::close(event_fd_);
  if (ctl_fd_ >= 0) ::close(ctl_fd_);
}

base::Result<int> LinuxTun::Mtu() const {
  ifreq m{};
  std::strncpy(m.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  if (::ioctl(ctl_fd_, SIOCGIFMTU, &m) < 0) return SysErr("get MTU");
  return m.ifr_mtu;
}

base::Result<size_t> LinuxTun::Read(std::span<Packet> pkts) {
  size_t n = 0;
  while (n < pkts.size()) {
    if (closed_.load(std::memory_order_relaxed)) return base::errors::New("TUN device closed");
    Packet& p = pkts[n];
    ssize_t r = ::read(fd_, p.buf + p.off, kBufferSize - p.off - kTailroom);
    if (r > 0) {
      p.len = static_cast<size_t>(r);
      ++n;
      continue;
    }
    if (r == 0) return base::errors::New("TUN device closed");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (n) return n;
      return SysErr("read TUN");
    }
    if (n) return n;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return SysErr("poll TUN");
    if (fds[1].revents) return base::errors::New("TUN device closed");
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return base::errors::New("TUN device gone");
  }
  return n;
}

base::Result<void> LinuxTun::Write(std::span<Packet> pkts) {
  base::Error first;
  for (auto& p : pkts) {
    for (;;) {
      ssize_t r = ::write(fd_, p.data(), p.len);
      if (r >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {event_fd_, POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0 || fds[1].revents) {
          if (!first) first = base::errors::New("TUN write timed out");
          break;
        }
        continue;
      }
      if (!first) first = SysErr("write TUN");
      break;
    }
  }
  if (first) return first;
  return {};
}

void LinuxTun::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(event_fd_, &one, sizeof(one));
}

}  // namespace device
