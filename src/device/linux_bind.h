// UDP sockets for both families on one port, with batch receive and send (recvmmsg/sendmmsg),
// firewall mark, and binding to an interface index or blackholing a family.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "device/io.h"

namespace device {

class LinuxBind : public Bind {
 public:
  LinuxBind() = default;
  ~LinuxBind() override;

  base::Result<uint16_t> Open(uint16_t port, std::vector<ReceiveFunc>& receivers) override;
  void Close() override;
  base::Result<void> Send(std::span<const Bytes> bufs, const Endpoint& to) override;
  base::Result<void> SetMark(uint32_t mark) override;
  base::Result<void> BindToInterface(Family family, uint32_t ifindex, bool blackhole) override;
  size_t BatchSize() const override { return kBatch; }

 private:
  static constexpr size_t kBatch = 128;
  struct Sock {
    int fd = -1;
    uint32_t ifindex = 0;
    std::atomic<bool> blackhole{false};
  };
  base::Result<size_t> Receive(int fd, std::span<Datagram> dgrams);
  base::Result<void> ApplyInterface(Family f);
  Sock& SockFor(Family f) { return f == Family::kV4 ? v4_ : v6_; }
  void CloseFds();

  std::shared_mutex mu_;  // shared by socket users, exclusive to close
  std::mutex settings_mu_;
  Sock v4_, v6_;
  uint32_t mark_ = 0;
  int event_fd_ = -1;
  std::atomic<bool> closed_{true};
};

}  // namespace device
