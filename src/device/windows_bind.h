// UDP sockets of both families on one port over Winsock: one datagram per system call, binding to
// an interface with IP_UNICAST_IF / IPV6_UNICAST_IF, or blackholing a family. Windows has no
// firewall mark: SetMark is accepted and does nothing. Received endpoints carry no local source
// (that would take WSARecvMsg with IP_PKTINFO), so replies leave from the system's choice.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "device/io.h"

namespace device {

class WinsockBind : public Bind {
 public:
  WinsockBind();
  ~WinsockBind() override;

  base::Result<uint16_t> Open(uint16_t port, std::vector<ReceiveFunc>& receivers) override;
  void Close() override;
  base::Result<void> Send(std::span<const Bytes> bufs, Endpoint& to) override;
  base::Result<void> SetMark(uint32_t mark) override;
  base::Result<void> BindToInterface(Family family, uint32_t ifindex, bool blackhole) override;
  size_t BatchSize() const override { return kBatch; }

 private:
  static constexpr size_t kBatch = 32;
  struct Sock {
    SOCKET s = INVALID_SOCKET;
    WSAEVENT readable = WSA_INVALID_EVENT;
    uint32_t ifindex = 0;
    std::atomic<bool> blackhole{false};
  };
  base::Result<size_t> Receive(Sock& s, std::span<Datagram> dgrams);
  base::Result<void> ApplyInterface(Family f);
  Sock& SockFor(Family f) { return f == Family::kV4 ? v4_ : v6_; }
  void CloseSockets();

  std::shared_mutex mu_;  // shared by socket users, exclusive to close
  std::mutex settings_mu_;
  Sock v4_, v6_;
  WSAEVENT closing_ = WSA_INVALID_EVENT;  // set by Close, wakes the receivers
  std::atomic<bool> closed_{true};
};

}  // namespace device
