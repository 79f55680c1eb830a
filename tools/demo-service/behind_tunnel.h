// What a person reaches through the tunnel: a small web page that tells which way the request came
// (through AmneziaWG, through VLESS, or directly) and a DNS resolver answering the demo names.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/result.h"
#include "dns_answer.h"

namespace demo {

// Answers how a connection from a source address arrived: ("awg"|"vless"|"direct", country).
using ViaFunction = std::function<std::pair<std::string, std::string>(const std::string& source)>;

// GET / (HTML) and GET /whoami (JSON {"client":..., "via":..., "server":...}).
void InstallPage(httplib::Server& s, const std::string& page_address, ViaFunction via);

// A UDP DNS resolver: demo.brenvo.test and the other demo names to their addresses, NXDOMAIN for
// other names. `service_host` is the address of the service and the VLESS server.
class Resolver {
 public:
  static base::Result<std::unique_ptr<Resolver>> Listen(const std::string& address, uint16_t port, const std::string& service_host);
  ~Resolver();

 private:
  Resolver() = default;
  int fd_ = -1;
  DnsNames names_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace demo
