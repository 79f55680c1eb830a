// The stand-in's real peers, started in the network namespace the stand-in runs in: two awgd
// servers with every AmneziaWG parameter and the packet obfuscation key, and v2ray serving VLESS
// over tcp and tls. Each AmneziaWG client gets a key and a tunnel address of its own, added to its
// server over the UAPI socket. Children end with the stand-in (SIGTERM at exit, PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace demo {

// Server-side hosts the stand-in puts on its namespace's loopback: the page and resolver reached
// through a tunnel, and a second page inside the demo route list (around the tunnel with split
// routing on). Documentation addresses: split routing keeps private ranges out of the tunnel, and
// these exist nowhere but in this namespace.
inline constexpr const char* kPageAddress = "198.51.100.10";
inline constexpr const char* kLocalPageAddress = "203.0.113.10";
inline constexpr const char* kLocalRoutePrefix = "203.0.113.0/24";
inline constexpr const char* kVLESSServerName = "vless.brenvo.test";
inline constexpr uint16_t kVLESSTcpPort = 10001;
inline constexpr uint16_t kVLESSTlsPort = 10002;

struct PeersOptions {
  std::string host;       // address the peers listen on (the service's listen address)
  std::string awgd;       // the awgd binary
  std::string state_dir;  // keys, sockets, certificate, logs
};

class Peers {
 public:
  static base::Result<std::unique_ptr<Peers>> Start(const PeersOptions& options);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  size_t servers() const { return awg_.size(); }
  const std::string& country(size_t server) const { return awg_[server].country; }
  // A new client of the AmneziaWG server: its key is added to the server; answers the client's
  // configuration text.
  base::Result<std::string> NewAWGClient(size_t server);
  // The service's envelope of a VLESS configuration over tcp or tls; `revision` names the proxy,
  // so that a new revision is a new text.
  std::string VLESSEnvelope(bool tls, int revision) const;
  // How a connection from `source` reached the server side: "awg" (with the server's country),
  // "vless" (v2ray's connection from a local address) or "direct".
  std::pair<std::string, std::string> Via(const std::string& source) const;
  // System CAs plus the demo certificate: SSL_CERT_FILE for the program.
  std::string ca_bundle() const { return state_dir_ + "/ca-bundle.pem"; }
  std::string Describe() const;  // JSON object for /admin/state

 private:
  struct AWGServer {
    std::string country;
    std::string ifname;
    uint16_t port = 0;
    std::string subnet;  // first three octets of the tunnel's /24, e.g. "10.231.0"
    std::string uapi_lines;       // the AmneziaWG parameters as UAPI lines
    std::string interface_lines;  // the same as configuration lines
    std::string public_key;       // base64
    int next_host = 2;
    pid_t pid = -1;
  };
  Peers() = default;
  base::Result<void> StartAWG(AWGServer& s);
  base::Result<void> StartVLESS();

  std::string host_;
  std::string awgd_;
  std::string state_dir_;
  std::string uuid_;
  std::vector<AWGServer> awg_;
  pid_t v2ray_ = -1;
  base::Mutex mu_;  // serialises client additions
};

// Runs argv (argv[0] looked up in PATH, output discarded) and waits; fails unless it exits with 0.
base::Result<void> RunCommand(const std::vector<std::string>& argv);

}  // namespace demo
