// UDP sockets for both families on one port, with batch receive and send (recvmmsg/sendmmsg),
// firewall mark, and binding to an interface index or blackholing a family. Received datagrams
// carry the local address they came to; sends leave from the endpoint's remembered source.
//
// Where the kernel allows it, sends use UDP segmentation offload (a run of equal-sized datagrams
// to one address leaves as one UDP_SEGMENT send) and receives use UDP GRO (the kernel hands over
// runs of datagrams as one, which Receive cuts back into datagrams).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "device/io.h"

namespace device {

class LinuxBind : public Bind {
 public:
  struct Offloads {
    bool gso = true;  // UDP_SEGMENT on send
    bool gro = true;  // UDP_GRO on receive
  };
  LinuxBind();
  explicit LinuxBind(Offloads offloads);
  ~LinuxBind() override;

  base::Result<uint16_t> Open(uint16_t port, std::vector<ReceiveFunc>& receivers) override;
  void Close() override;
  base::Result<void> Send(std::span<const Bytes> bufs, Endpoint& to) override;
  base::Result<void> SetMark(uint32_t mark) override;
  base::Result<void> BindToInterface(Family family, uint32_t ifindex, bool blackhole) override;
  size_t BatchSize() const override { return kBatch; }

  // Whether the family's socket uses segmentation offload on send now (turned off for good after
  // the kernel refused a segmented send) and GRO on receive.
  bool SendOffload(Family f) { return SockFor(f).gso.load(std::memory_order_relaxed); }
  bool ReceiveOffload(Family f) { return SockFor(f).gro; }

 private:
  static constexpr size_t kBatch = 128;
  struct RecvArea;
  struct Sock {
    int fd = -1;
    std::atomic<uint32_t> ifindex{0};  // the interface the socket is bound to (0: none)
    std::atomic<bool> blackhole{false};
    std::atomic<bool> gso{false};
    std::atomic<size_t> gso_too_big{SIZE_MAX};  // datagrams this large were refused in segmented sends
    bool gro = false;
    std::unique_ptr<RecvArea> rx;  // used by the socket's one receiver
  };
  base::Result<size_t> Receive(Sock& s, std::span<Datagram> dgrams);
  base::Result<size_t> ReceivePlain(int fd, std::span<Datagram> dgrams);
  // Blocks until fd is readable (or a signal interrupted the wait); an error once the bind closes.
  base::Result<void> WaitReadable(int fd);
  base::Result<void> ApplyInterface(Family f);
  Sock& SockFor(Family f) { return f == Family::kV4 ? v4_ : v6_; }
  void CloseFds();
  void EnableOffloads(Sock& s);

  Offloads offloads_;
  std::shared_mutex mu_;  // shared by socket users, exclusive to close
  std::mutex settings_mu_;
  Sock v4_, v6_;
  uint32_t mark_ = 0;
  int event_fd_ = -1;
  std::atomic<bool> closed_{true};
};

}  // namespace device
