// The Wintun adapter as the device's TUN: one session over the adapter's send and receive rings.
// Packets are copied out of the receive ring and into the send ring; a full send ring drops the
// packet, as a full interface queue would.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "device/io.h"
#include "device/wintun_api.h"

namespace device {

class WintunTun : public Tun {
 public:
  struct Options {
    std::string tunnel_type = "AmneziaWG";
    const GUID* guid = nullptr;  // the adapter's GUID; null lets the system pick one
    DWORD ring_capacity = 0x800000;
  };
  // Creates the adapter `name` through `library` and starts its session: "Error creating interface:
  // reason", "Error starting session: reason". `mtu` is what Mtu answers (the interface's MTU is
  // set through IP Helper).
  static base::Result<std::unique_ptr<WintunTun>> Create(std::shared_ptr<wintun::Library> library,
                                                         const std::string& name, int mtu, const Options& options);
  ~WintunTun() override;

  std::string Name() const override { return name_; }
  base::Result<int> Mtu() const override { return mtu_; }
  base::Result<size_t> Read(std::span<Packet> pkts) override;
  base::Result<void> Wait() override;
  base::Result<void> Write(std::span<Packet> pkts) override;
  size_t BatchSize() const override { return 128; }
  void Close() override;

  NET_LUID luid() const { return luid_; }
  // Packets dropped because the send ring was full.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  WintunTun() = default;

  std::shared_ptr<wintun::Library> library_;
  wintun::Adapter adapter_ = nullptr;
  wintun::Session session_ = nullptr;
  HANDLE read_event_ = nullptr;   // the session's, signalled when the receive ring fills
  HANDLE closed_event_ = nullptr;  // ours, set by Close
  std::string name_;
  int mtu_ = 0;
  NET_LUID luid_{};
  std::mutex close_mu_;
  std::atomic<bool> closed_{false};
  std::atomic<int> users_{0};  // Read, Write and Wait calls under way, which Close waits out
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace device
