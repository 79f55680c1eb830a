// The kernel TUN device (/dev/net/tun, no packet information header). Where the kernel allows it,
// the device runs with a virtio net header and offloads (TSO for IPv4 and IPv6, checksum, and UDP
// segmentation where known): reads take TCP/UDP super-packets of up to 64 KB and cut them into
// packets with complete checksums; writes join consecutive segments of a TCP flow into one
// super-packet (see offload.h).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/io.h"
#include "device/offload.h"

namespace device {

class LinuxTun : public Tun {
 public:
  struct Offloads {
    bool vnet_hdr = true;  // virtio net header and TSO/checksum offloads
    bool uso = true;       // UDP segmentation offload too (kernels from 6.2)
    bool coalesce = true;  // join TCP segments on writes
  };
  // Creates (or attaches to) the TUN interface `name` and sets its MTU; the interface stays down.
  // Offloads the kernel refuses are left off.
  static base::Result<std::unique_ptr<LinuxTun>> Create(const std::string& name, int mtu, Offloads offloads);
  static base::Result<std::unique_ptr<LinuxTun>> Create(const std::string& name, int mtu) {
    return Create(name, mtu, Offloads{});
  }
  ~LinuxTun() override;

  std::string Name() const override { return name_; }
  // The interface's MTU now, wherever it is: moved to another network namespace (and renamed
  // there), it is found through the TUN file itself.
  base::Result<int> Mtu() const override;
  base::Result<size_t> Read(std::span<Packet> pkts) override;
  base::Result<void> Wait() override;
  base::Result<void> Write(std::span<Packet> pkts) override;
  size_t BatchSize() const override { return 128; }
  void Close() override;
  int ifindex() const { return ifindex_; }

 private:
  LinuxTun() = default;
  base::Result<void> WaitWritable();
  base::Result<void> WriteOne(const iovec* iov, int n);
  base::Result<void> WritePlain(std::span<Packet> pkts);

  int fd_ = -1;
  int event_fd_ = -1;
  int pending_fd_ = -1;  // readable while a Read left segments behind
  int ctl_fd_ = -1;  // a datagram socket for interface ioctls, in the namespace it was created in
  // A socket in the namespace the interface was last found in, when that is another one.
  mutable std::mutex moved_mu_;
  mutable int moved_fd_ = -1;
  mutable uint64_t moved_ns_ = 0;  // that namespace's inode
  uint64_t home_ns_ = 0;           // ctl_fd_'s namespace inode (0: unknown)
  int CtlSocketLocked() const;
  int ifindex_ = 0;
  std::string name_;
  Offloads offloads_;
  std::atomic<bool> closed_{false};

  // Reading (one reader at a time): the last packet read, with its header, and how far it was cut.
  std::vector<uint8_t> rbuf_;
  offload::GsoPlan plan_;
  size_t next_seg_ = 0;  // < plan_.count while segments are left
};

}  // namespace device
