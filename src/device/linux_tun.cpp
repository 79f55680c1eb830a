/*
 * Drives the Linux TUN device, falling back to plain packets when the kernel refuses the virtio
 * header or some offloads. Create opens and configures the device and keeps only the offloads the
 * kernel granted. With the header on, Read reads one super-packet into rbuf_, plans its cut, and
 * hands the segments out across calls through plan_ and next_seg_. Wait polls the device, the
 * close eventfd and pending_fd_, which Read signals when segments remain. Write sends packets
 * singly or joins them with a per-thread Coalescer. Interface ioctls use a control socket that
 * follows the device into another network namespace.
 */
#include "device/linux_tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace device {

namespace {
// Reads errno as set by the call just before, so nothing may run in between.
base::Error SysErr(const char* what) { return base::Errorf("%s: %s", what, std::strerror(errno)); }

#ifndef TUNGETDEVNETNS
#define TUNGETDEVNETNS _IO('T', 227)
#endif

// The inode of the network namespace the TUN device lives in now (0 when the kernel cannot tell);
// with `ns_fd`, a descriptor of that namespace is handed over too (the caller closes it).
uint64_t DeviceNamespace(int tun_fd, int* ns_fd = nullptr) {
  // The ioctl returns a new descriptor of the device's namespace; its inode from fstat identifies
  // the namespace, so namespaces are compared by inode.
  int ns = ::ioctl(tun_fd, TUNGETDEVNETNS);
  if (ns < 0) return 0;
  struct stat st{};
  uint64_t ino = ::fstat(ns, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  // The descriptor is handed over only when an inode was found; otherwise it is closed here.
  if (ns_fd && ino) *ns_fd = ns;
  else ::close(ns);
  return ino;
}

// A datagram socket opened in the namespace `ns_fd` (by a thread of its own, which enters it and
// ends); -1 when that is not allowed.
int SocketInNamespace(int ns_fd) {
  int fd = -1;
  // setns moves only the calling thread, so a short-lived thread enters the namespace and the
  // caller stays where it is; a socket stays in the namespace it was created in.
  std::thread t([&] {
    if (::setns(ns_fd, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  });
  t.join();
  return fd;
}

// Size of the virtio header that precedes every frame on the TUN file while IFF_VNET_HDR is set.
constexpr size_t kHdr = sizeof(offload::VirtioNetHdr);
}  // namespace

base::Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(const std::string& name, int mtu, Offloads offloads) {
  // IFNAMSIZ counts the terminating NUL, so names of IFNAMSIZ characters or more cannot fit.
  if (name.empty() || name.size() >= IFNAMSIZ) return base::Errorf("invalid interface name %q", name);
  std::unique_ptr<LinuxTun> t(new LinuxTun());
  t->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (t->fd_ < 0) return SysErr("open /dev/net/tun");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads.vnet_hdr ? IFF_VNET_HDR : 0);
  // When the header flag is refused, the device is attached again without it, and all header-based
  // offloads are cleared below.
  if (::ioctl(t->fd_, TUNSETIFF, &ifr) < 0) {
    if (!offloads.vnet_hdr) return SysErr("TUNSETIFF");
    offloads.vnet_hdr = false;
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(t->fd_, TUNSETIFF, &ifr) < 0) return SysErr("TUNSETIFF");
  }
  if (offloads.vnet_hdr) {
    int size = static_cast<int>(kHdr);
    unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // The header size must equal VirtioNetHdr so that reads and writes agree on where the packet
    // starts.
    if (::ioctl(t->fd_, TUNSETVNETHDRSZ, &size) < 0) return SysErr("TUNSETVNETHDRSZ");
    // USO is asked for first. If it is unwanted or refused, only checksum and TSO are asked for,
    // and if those fail too, no offload.
    if (!offloads.uso || ::ioctl(t->fd_, TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) < 0) {
      offloads.uso = false;
      // Without any offload the header stays, with nothing to cut.
      if (::ioctl(t->fd_, TUNSETOFFLOAD, base) < 0) (void)::ioctl(t->fd_, TUNSETOFFLOAD, 0u);
    }
  } else {
    offloads.uso = false;
    offloads.coalesce = false;
  }
  t->offloads_ = offloads;
  t->name_ = ifr.ifr_name;
  // Non-blocking, so Read can drain the device and return on EAGAIN; the blocking happens in Wait.
  int fl = ::fcntl(t->fd_, F_GETFL);
  if (fl < 0 || ::fcntl(t->fd_, F_SETFL, fl | O_NONBLOCK) < 0) return SysErr("set TUN non-blocking");
  // Close writes to this eventfd to wake Wait and WaitWritable.
  t->event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->event_fd_ < 0) return SysErr("eventfd");
  t->ctl_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (t->ctl_fd_ < 0) return SysErr("socket");
  // The namespace ctl_fd_ was created in, kept so CtlSocketLocked can later tell whether the
  // device has moved.
  t->home_ns_ = DeviceNamespace(t->fd_);
  // 0 when the name cannot be resolved.
  t->ifindex_ = static_cast<int>(if_nametoindex(t->name_.c_str()));
  if (mtu > 0) {
    ifreq m{};
    std::strncpy(m.ifr_name, t->name_.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    if (::ioctl(t->ctl_fd_, SIOCSIFMTU, &m) < 0) return SysErr("set MTU");
  }
  if (offloads.vnet_hdr) {
    // Room for the header plus the largest IP packet (65535 bytes), which is the biggest frame one
    // read can return.
    t->rbuf_.resize(kHdr + 65535);
    t->pending_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (t->pending_fd_ < 0) return SysErr("eventfd");
  }
  return t;
}

LinuxTun::~LinuxTun() {
  if (fd_ >= 0) ::close(fd_);
  if (event_fd_ >= 0) ::close(event_fd_);
  if (pending_fd_ >= 0) ::close(pending_fd_);
  if (ctl_fd_ >= 0) ::close(ctl_fd_);
  if (moved_fd_ >= 0) ::close(moved_fd_);
}

// Returns ctl_fd_ while the device is in its home namespace or the namespace is unknown. Otherwise
// it returns a socket made in the device's current namespace, rebuilt only when that namespace
// changes, and falls back to ctl_fd_ if that socket cannot be made. The caller holds moved_mu_.
int LinuxTun::CtlSocketLocked() const {
  if (!home_ns_) return ctl_fd_;
  int ns_fd = -1;
  uint64_t now = DeviceNamespace(fd_, &ns_fd);
  if (!now || now == home_ns_) {
    if (ns_fd >= 0) ::close(ns_fd);
    return ctl_fd_;
  }
  if (now != moved_ns_) {
    if (moved_fd_ >= 0) ::close(moved_fd_);
    moved_fd_ = ns_fd >= 0 ? SocketInNamespace(ns_fd) : -1;
    // moved_ns_ stays 0 after a failed attempt, so the next call tries again.
    moved_ns_ = moved_fd_ >= 0 ? now : 0;
  }
  if (ns_fd >= 0) ::close(ns_fd);
  return moved_fd_ >= 0 ? moved_fd_ : ctl_fd_;
}

base::Result<int> LinuxTun::Mtu() const {
  ifreq m{};
  // The interface's name now (it may have been renamed), from the TUN file.
  if (::ioctl(fd_, TUNGETIFF, &m) < 0) std::strncpy(m.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  std::lock_guard lk(moved_mu_);
  if (::ioctl(CtlSocketLocked(), SIOCGIFMTU, &m) < 0) return SysErr("get MTU");
  return m.ifr_mtu;
}

// Fills up to pkts.size() packets and returns how many. It returns early with fewer once the
// device has nothing left (EAGAIN), and packets already read take precedence over a later error.
base::Result<size_t> LinuxTun::Read(std::span<Packet> pkts) {
  size_t n = 0;
  while (n < pkts.size()) {
    if (closed_.load(std::memory_order_relaxed)) return base::errors::New("TUN device closed");
    Packet& p = pkts[n];
    // Space after the packet's offset, leaving kTailroom free at the end of the buffer.
    size_t room = kBufferSize - p.off - kTailroom;
    if (!offloads_.vnet_hdr) {
      ssize_t r = ::read(fd_, p.buf + p.off, room);
      if (r > 0) {
        p.len = static_cast<size_t>(r);
        ++n;
        continue;
      }
      if (r == 0) return base::errors::New("TUN device closed");
    } else if (next_seg_ < plan_.count) {
      // Segments of the last super-packet are still to be handed out.
      p.len = offload::BuildSegment(plan_, rbuf_.data() + kHdr, next_seg_++, p.buf + p.off);
      ++n;
      if (n == pkts.size() && next_seg_ < plan_.count) {
        // Left for the next Read: a waiter must not sleep on them.
        uint64_t one = 1;
        (void)!::write(pending_fd_, &one, sizeof(one));
      }
      continue;
    } else {
      // One read returns exactly one frame: the header followed by a packet or a super-packet.
      ssize_t r = ::read(fd_, rbuf_.data(), rbuf_.size());
      if (r >= static_cast<ssize_t>(kHdr)) {
        offload::VirtioNetHdr hdr;
        std::memcpy(&hdr, rbuf_.data(), kHdr);
        uint8_t* pkt = rbuf_.data() + kHdr;
        size_t len = static_cast<size_t>(r) - kHdr;
        if (hdr.gso_type == offload::kGsoNone) {
          // Empty frames, frames too large for this packet, and checksums that cannot be finished
          // are skipped rather than failed; the loop reads the next frame.
          if (len == 0 || len > room || ((hdr.flags & offload::kFlagNeedsCsum) && !offload::FinishChecksum(hdr, pkt, len)))
            continue;  // not a packet we can pass on
          std::memcpy(p.buf + p.off, pkt, len);
          p.len = len;
          ++n;
        } else if (offload::PlanGso(hdr, pkt, len, plan_) && plan_.hdrs_len + plan_.gso_size <= room) {
          next_seg_ = 0;
        } else {
          plan_ = {};  // headers that do not parse: dropped
        }
        continue;
      }
      // A read of 0, or a frame shorter than the header, is taken as the device ending.
      if (r >= 0) return base::errors::New("TUN device closed");
    }
    // Reached only after a read returned -1, so errno belongs to that read.
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (n) return n;
      return SysErr("read TUN");
    }
    return n;
  }
  return n;
}

base::Result<void> LinuxTun::Wait() {
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return base::errors::New("TUN device closed");
    pollfd fds[3] = {{fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}, {pending_fd_, POLLIN, 0}};
    if (::poll(fds, pending_fd_ >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return SysErr("poll TUN");
    }
    if (fds[1].revents) return base::errors::New("TUN device closed");
    // Reading the eventfd resets it, so the next Wait blocks again unless Read signals once more.
    if (pending_fd_ >= 0 && fds[2].revents) {
      uint64_t v;
      (void)!::read(pending_fd_, &v, sizeof(v));
      return {};
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return base::errors::New("TUN device gone");
    if (fds[0].revents & POLLIN) return {};
  }
}

// Waits up to one second for the device to accept a write; a timeout, a poll error and Close all
// produce the same error.
base::Result<void> LinuxTun::WaitWritable() {
  pollfd fds[2] = {{fd_, POLLOUT, 0}, {event_fd_, POLLIN, 0}};
  if (::poll(fds, 2, 1000) <= 0 || fds[1].revents) return base::errors::New("TUN write timed out");
  return {};
}

// Writes one frame with writev, retrying on EINTR and waiting for room when the queue is full.
base::Result<void> LinuxTun::WriteOne(const iovec* iov, int n) {
  for (;;) {
    ssize_t r = ::writev(fd_, iov, n);
    if (r >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = WaitWritable(); !w.ok()) return w;
      continue;
    }
    return SysErr("write TUN");
  }
}

base::Result<void> LinuxTun::WritePlain(std::span<Packet> pkts) {
  base::Error first;
  // Value-initialized header, sent before each packet when the device expects one.
  static const offload::VirtioNetHdr kNoOffload{};
  // Every packet is attempted even after a failure; only the first error is kept.
  for (auto& p : pkts) {
    iovec iov[2];
    int n = 0;
    if (offloads_.vnet_hdr) iov[n++] = {const_cast<offload::VirtioNetHdr*>(&kNoOffload), kHdr};
    iov[n++] = {p.data(), p.len};
    if (auto r = WriteOne(iov, n); !r.ok() && !first) first = r.error();
  }
  if (first) return first;
  return {};
}

base::Result<void> LinuxTun::Write(std::span<Packet> pkts) {
  // Coalescing needs the header and at least two packets; otherwise packets are written one by
  // one.
  if (!offloads_.coalesce || pkts.size() < 2) return WritePlain(pkts);
  // thread_local, so concurrent writers each reuse their own planner and iovec storage without
  // locking.
  thread_local offload::Coalescer coalescer;
  thread_local std::vector<iovec> iov;
  coalescer.Plan(pkts, true);
  auto members = coalescer.Members();
  base::Error first;
  for (const auto& u : coalescer.Units()) {
    iov.clear();
    iov.push_back({const_cast<offload::VirtioNetHdr*>(&u.hdr), kHdr});
    for (uint32_t k = 0; k < u.count; ++k) {
      Packet& p = pkts[members[u.members + k]];
      // A unit is written as its header, the first packet whole, and each later packet without its
      // first hdr_len bytes. For example, with count 3 and hdr_len 52, iov is [hdr, p0, p1+52,
      // p2+52], giving one super-packet with a single set of headers.
      size_t skip = k == 0 ? 0 : u.hdr.hdr_len;
      iov.push_back({p.data() + skip, p.len - skip});
    }
    if (auto r = WriteOne(iov.data(), static_cast<int>(iov.size())); !r.ok() && !first) first = r.error();
  }
  if (first) return first;
  return {};
}

void LinuxTun::Close() {
  // exchange makes repeated calls harmless; the descriptors stay open until the destructor.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(event_fd_, &one, sizeof(one));
}

}  // namespace device
