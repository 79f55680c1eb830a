// Serves the device's UAPI on a unix stream socket (the wg tool's /var/run/wireguard/NAME.sock).
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "device/device.h"

namespace device {

class UapiListener {
 public:
  // Creates the socket's folder when missing, refuses a socket that another process still serves,
  // replaces a stale one, and makes the new socket readable and writable by its owner only.
  static base::Result<std::unique_ptr<UapiListener>> Listen(const std::string& path, Device& device);
  ~UapiListener();
  // Stops accepting, ends open connections and removes the socket file.
  void Close();
  const std::string& path() const { return path_; }

 private:
  struct Conn;
  UapiListener(std::string path, Device& device, int fd);
  void AcceptLoop();
  void Serve(Conn* c);

  std::string path_;
  Device& device_;
  int fd_;
  std::mutex mu_;
  struct Conn {
    int fd;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  void Reap();  // joins finished connection threads; caller holds mu_
  std::list<Conn> conns_;
  bool closed_ = false;
  std::thread acceptor_;
};

}  // namespace device
