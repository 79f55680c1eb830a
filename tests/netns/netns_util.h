// Helpers for namespace tests: running commands, the bed script's life cycle, and TCP transfers
// between namespaces from threads of this process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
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
