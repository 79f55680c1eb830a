// Helpers for namespace tests: running commands, the bed script's life cycle, and TCP transfers
// between namespaces from threads of this process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace netns {

struct CmdResult {
  int code = -1;
  std::string output;  // standard output and standard error
};

// Runs a shell command.
CmdResult Run(const std::string& cmd);

// Why namespace tests cannot run here, or empty when they can.
std::string SkipReason();
bool HaveWireguardGo();

// One bed of tests/netns/bed.sh, removed again when this object goes (also after a failed
// assertion). The name is unique to this process.
class Bed {
 public:
  explicit Bed(const std::string& tag);
  ~Bed();
  Bed(const Bed&) = delete;
  Bed& operator=(const Bed&) = delete;

  const std::string& name() const { return name_; }
  std::string ns(char side) const { return name_ + side; }
  std::string ifname(char side) const { return name_ + "t" + side; }
  std::string veth(char side) const { return name_ + "v" + side; }
  std::string state_dir() const { return "/tmp/bed-" + name_; }

  // bed.sh with a function and arguments.
  CmdResult Script(const std::string& args) const;
  CmdResult InNs(char side, const std::string& cmd) const;
  // The log of a device (awgd's verbose log or wireguard-go's output).
  std::string DeviceLog(char side) const;
  bool up() const { return up_; }

 private:
  std::string name_;
  bool up_ = false;
};

// Sends one UAPI "set" request (key=value lines) to the device serving IFNAME's socket in
// /var/run/wireguard; answers the reply's errno line ("errno=0" on success) or an error text.
std::string UapiSet(const std::string& ifname, const std::string& lines);

// UDP datagrams seen on an interface by a raw packet socket, both directions. Segmentation
// offload batches are split back into the datagrams they carry.
struct SeenDatagram {
  bool outgoing = false;
  std::string src, dst;  // IP addresses
  bool dont_fragment = false;  // IPv4 DF flag (false for fragments and IPv6)
  uint16_t sport = 0, dport = 0;
  std::vector<uint8_t> payload;
};

class UdpCapture {
 public:
  // Captures datagrams from or to `port` on `ifname` in namespace `ns` until Stop.
  UdpCapture(const std::string& ns, const std::string& ifname, std::vector<uint16_t> ports);
  ~UdpCapture();
  UdpCapture(const UdpCapture&) = delete;
  UdpCapture& operator=(const UdpCapture&) = delete;
  // Ends the capture; answers what was seen, in order. error() tells why nothing could be seen.
  std::vector<SeenDatagram> Stop();
  const std::string& error() const { return error_; }

 private:
  void Loop(const std::string& ns, const std::string& ifname);
  std::vector<uint16_t> ports_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::string error_;
  std::vector<SeenDatagram> seen_;
  std::thread thread_;
};

// Runs fn on a thread that has entered the named network namespace; sockets it opens stay there.
// Answers an error text, or empty.
std::string InNamespace(const std::string& ns, const std::function<void()>& fn);

struct TransferResult {
  bool ok = false;
  std::string error;
  std::vector<uint8_t> sent_digest, received_digest;
};

// Sends `bytes` random bytes over TCP from namespace `from_ns` to `to_addr`:`port`, served in
// namespace `to_ns`; both ends compute SHA-256 of what they saw.
TransferResult TcpTransfer(const std::string& from_ns, const std::string& to_ns, const std::string& to_addr, uint16_t port,
                           size_t bytes);

}  // namespace netns
