// The userspace WireGuard device: a TUN interface on one side, UDP sockets on the other, configured
// through the UAPI text protocol ("get=1" / "set=1").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "device/clock.h"
#include "device/io.h"
#include "device/logger.h"

namespace device {

// The error payload of a failed UAPI operation: the errno value answered as "errno=-N".
struct UapiError {
  int code = 0;  // positive errno value (EINVAL, EPROTO, EIO ...)
};

// The number a UAPI answer carries for an error: -code of a UapiError, -EINVAL for any other error,
// 0 for no error.
int UapiErrno(const base::Error& err);

// Binds the device's sockets to the physical interface (the interface watcher calls this).
class SocketBinder {
 public:
  virtual ~SocketBinder() = default;
  virtual base::Result<void> BindSocketToInterface4(uint32_t ifindex, bool blackhole) = 0;
  virtual base::Result<void> BindSocketToInterface6(uint32_t ifindex, bool blackhole) = 0;
};

struct Options {
  Logger logger;
  std::shared_ptr<Clock> clock;  // the system clock when empty
  int workers = 0;               // crypto worker threads; 0: one per core
};

class Device {
 public:
  // Takes over the TUN interface and the bind. The device starts down.
  static std::unique_ptr<Device> Create(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Options options);
  virtual ~Device() = default;

  // Opens the sockets and starts the peers; Down closes the sockets and forgets sessions.
  virtual base::Result<void> Up() = 0;
  virtual base::Result<void> Down() = 0;
  // Closes the device for good (also the TUN interface); Wait returns afterwards.
  virtual void Close() = 0;
  virtual void Wait() = 0;
  virtual bool IsClosed() const = 0;

  // UAPI: applies "key=value" lines (without the "set=1" line); the error carries an UapiError.
  virtual base::Result<void> UapiSet(std::string_view config) = 0;
  // UAPI: the configuration dump (without the "errno=" line).
  virtual std::string UapiGet() = 0;
  // Serves UAPI requests on a connected stream socket until the peer closes it; does not close fd.
  virtual void UapiHandle(int fd) = 0;

  virtual SocketBinder& Binder() = 0;
};

}  // namespace device
