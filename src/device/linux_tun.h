// The kernel TUN device (/dev/net/tun, no packet information header).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "device/io.h"

namespace device {

class LinuxTun : public Tun {
 public:
  // Creates (or attaches to) the TUN interface `name` and sets its MTU; the interface stays down.
  static base::Result<std::unique_ptr<LinuxTun>> Create(const std::string& name, int mtu);
  ~LinuxTun() override;

  std::string Name() const override { return name_; }
  base::Result<int> Mtu() const override;
  base::Result<size_t> Read(std::span<Packet> pkts) override;
  base::Result<void> Write(std::span<Packet> pkts) override;
  size_t BatchSize() const override { return 128; }
  void Close() override;
  int ifindex() const { return ifindex_; }

 private:
  LinuxTun() = default;
  int fd_ = -1;
  int event_fd_ = -1;
  int ctl_fd_ = -1;  // a datagram socket for interface ioctls
  int ifindex_ = 0;
  std::string name_;
  std::atomic<bool> closed_{false};
};

}  // namespace device
