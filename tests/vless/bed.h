// The VLESS namespace bed (bed.sh) from C++: its life cycle, commands in its namespaces, and
// small servers on the server side run by threads of this process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <vector>

namespace vbed {

struct CmdResult {
  int code = -1;
  std::string output;
};
CmdResult Run(const std::string& cmd);

// Why these tests cannot run here, or empty.
std::string SkipReason();

constexpr const char* kUUID = "6f2c1d3e-8a4b-4c5d-9e6f-7a8b9c0d1e2f";
constexpr const char* kServer = "10.210.0.2";  // v2ray; tcp 10001, tls 10002, ws+tls 10003
constexpr const char* kHost = "10.220.0.1";    // a server-side host
constexpr const char* kServer6 = "fd21:0:0:210::2";  // v2ray over IPv6; tcp 10004
constexpr const char* kHost6 = "fd21:0:0:220::1";    // the server-side host's IPv6 address
constexpr const char* kCertName = "vless.test";

class Bed {
 public:
  Bed();  // namespaces, certificate, v2ray; check ok()
  ~Bed();
  Bed(const Bed&) = delete;
  Bed& operator=(const Bed&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string client_ns() const { return name_ + "c"; }
  std::string server_ns() const { return name_ + "s"; }
  std::string client_veth() const { return name_ + "vc"; }
  std::string dir() const { return "/tmp/vbed-" + name_; }
  std::string cert() const { return dir() + "/cert.pem"; }
  CmdResult InNs(char side, const std::string& cmd) const;

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

// Runs fn on a thread inside the namespace (sockets it opens stay there); answers an error text or "".
std::string InNamespace(const std::string& ns, const std::function<void()>& fn);

// Servers on the server side at one address (IPv4 or IPv6): TCP echo, TCP sink that takes a length (8 bytes, big-endian) and
// that many bytes and answers their SHA-256 in hexadecimal, UDP
// echo, and a DNS server answering every A query with one address. Stopped when destroyed.
class Servers {
 public:
  Servers(const std::string& ns, const std::string& addr);
  ~Servers();
  uint16_t tcp_echo = 0, tcp_digest = 0, udp_echo = 0, dns = 0, http = 0;
  static constexpr const char* kDnsAnswer = "10.220.0.1";
  // The HTTP answer: this line, then the address the request came from.
  static constexpr const char* kHttpBody = "hello from the server side\n";

 private:
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

std::string Sha256Hex(const std::vector<uint8_t>& data);

// addr:port as a socket address of its family.
struct SocketAddress {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = 0;
};
SocketAddress ToSocketAddress(const std::string& addr, uint16_t port);

// A TCP connection to addr:port (IPv4 or IPv6) with 10 s send and receive timeouts; -1 when it fails.
int ConnectTcp(const std::string& addr, uint16_t port);
// Reads until the peer closes.
std::string ReadToEnd(int fd);
// The body of a GET / from addr:port (or a text in angle brackets saying what failed).
std::string HttpGet(const std::string& addr, uint16_t port);
// Sends `size` random bytes to the digest server at addr:port; true when its SHA-256 matches.
bool DigestTransfer(const std::string& addr, uint16_t port, size_t size, std::string* why);

// The service's envelope around a configuration for the v2ray inbound of `kind` ("tcp", "tls",
// "ws+tls"; "tcp6": the tcp inbound on the server's IPv6 address), resolving through the server-side DNS server on `dns_port`; `extra_proxy_keys` are
// appended to the proxy's keys (later keys win).
std::string Envelope(const std::string& kind, uint16_t dns_port, const std::string& extra_proxy_keys = "");

}  // namespace vbed
