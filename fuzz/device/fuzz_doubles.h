// A device for fuzzing: its TUN device and UDP bind are doubles that carry nothing (sends vanish,
// reads find nothing and waits last until close). Configured with a private key and one peer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "device/core.h"

namespace device::fuzzing {

// A TUN double whose reads always find zero packets, whose writes are dropped, and whose Wait
// blocks until Close sets closed_ under mu_.
class TunFuzzDouble : public Tun {
 public:
  std::string Name() const override { return "fuzz"; }
  base::Result<int> Mtu() const override { return 1420; }
  base::Result<size_t> Read(std::span<Packet>) override { return size_t{0}; }
  base::Result<void> Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    // Wait returns this error on every call, once closed_ is set.
    return base::errors::New("closed");
  }
  base::Result<void> Write(std::span<Packet>) override { return {}; }
  size_t BatchSize() const override { return 1; }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class BindFuzzDouble : public Bind {
 public:
  base::Result<uint16_t> Open(uint16_t port, std::vector<ReceiveFunc>& receivers) override {
    std::lock_guard lk(mu_);
    open_ = true;
    receivers.clear();
    // The bind's one receiver delivers no datagrams: it sleeps until Close clears open_, then
    // fails with "closed".
    receivers.push_back([this](std::span<Datagram>) -> base::Result<size_t> {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !open_; });
      return base::errors::New("closed");
    });
    // A port of 0 takes the default, so Open(0) answers 51820 while Open(7) answers 7.
    return port ? port : 51820;
  }
  void Close() override {
    std::lock_guard lk(mu_);
    open_ = false;
    cv_.notify_all();
  }
  base::Result<void> Send(std::span<const device::Bytes>, Endpoint&) override { return {}; }
  base::Result<void> SetMark(uint32_t) override { return {}; }
  base::Result<void> BindToInterface(Family, uint32_t, bool) override { return {}; }
  size_t BatchSize() const override { return 1; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One device for the whole fuzzing run.
inline DeviceCore& FuzzDevice() {
  // The lambda runs once, on the first call; the device is never deleted, so it outlives every
  // input until the process ends.
  static DeviceCore* dev = [] {
    Options o;
    // One worker for the device's processing.
    o.workers = 1;
    auto* d = new DeviceCore(std::make_unique<TunFuzzDouble>(), std::make_unique<BindFuzzDouble>(), o);
    (void)d->UapiSet(
        "private_key=e84a434e8025528aa827bf948ab185d24c759e875b0d99ac2c4321db3df85971\n"
        "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
        "endpoint=192.0.2.1:51820\nallowed_ip=10.0.0.0/8\n");
    (void)d->Up();
    // Errors from UapiSet and Up are discarded, so the device is returned even if either of them
    // failed.
    return d;
  }();
  return *dev;
}

}  // namespace device::fuzzing
