/*
 * Serves the demo web page and a UDP DNS resolver for names that sit behind the tunnel.
 * InstallPage registers a request logger and two GET handlers on an httplib server, and each of
 * them asks the caller's ViaFunction how the client's address arrived. Resolver::Listen binds a
 * UDP socket, fills the name table and starts one thread that polls the socket and answers each
 * datagram with DnsAnswer. The destructor stops that thread before it closes the socket.
 */
#include "behind_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "peers.h"
#include "service.h"

namespace demo {
namespace {

// Picks the phrase from `via`: only "awg" mentions the server (the country from the ViaFunction),
// while "vless" and any other value get fixed texts. `via` also goes into the data-via attribute
// next to the phrase.
std::string Html(const std::string& page, const std::string& client, const std::string& via, const std::string& server) {
  std::string how;
  if (via == "awg") how = "через туннель AmneziaWG (сервер " + server + ")";
  else if (via == "vless") how = "через туннель VLESS";
  else how = "напрямую, мимо туннеля";
  return "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Brenvo demo</title>"
         "<style>body{font-family:sans-serif;margin:3em;max-width:40em}b{color:#2a7}</style></head><body>"
         "<h1>Страница за туннелем</h1><p>Этот сервер (" + page + ") стоит в сетевом пространстве демонстрационного сервиса.</p>"
         "<p>Ваш запрос пришёл с адреса <b id=\"client\">" + client + "</b> — <b id=\"via\" data-via=\"" + via + "\">" + how +
         "</b>.</p><p><a href=\"/whoami\">/whoami</a> отвечает то же в JSON.</p></body></html>\n";
}

}  // namespace

void InstallPage(httplib::Server& s, const std::string& page_address, ViaFunction via) {
  s.set_logger([page_address, via](const httplib::Request& req, const httplib::Response& res) {
    Log(base::Format("page %s %s%s from %s (%s) -> %d", req.method, page_address, req.target, req.remote_addr, via(req.remote_addr).first,
                     res.status));
  });
  // Both handlers call `via` on each request, so the answer follows the address the request came
  // from right now and is never cached.
  s.Get("/", [page_address, via](const httplib::Request& req, httplib::Response& res) {
    auto [how, server] = via(req.remote_addr);
    res.set_content(Html(page_address, req.remote_addr, how, server), "text/html; charset=utf-8");
  });
  s.Get("/whoami", [via](const httplib::Request& req, httplib::Response& res) {
    auto [how, server] = via(req.remote_addr);
    // The JSON object is built by hand, and each of its three values is passed through
    // base::json::Marshal instead of being inserted as raw text.
    res.set_content(R"({"client":)" + base::json::Marshal(req.remote_addr) + R"(,"via":)" + base::json::Marshal(how) + R"(,"server":)" +
                        base::json::Marshal(server) + "}",
                    "application/json");
  });
}

base::Result<std::unique_ptr<Resolver>> Resolver::Listen(const std::string& address, uint16_t port, const std::string& service_host) {
  std::unique_ptr<Resolver> r(new Resolver());
  r->names_ = {{"demo.brenvo.test", kPageAddress},
               {"local.brenvo.test", kLocalPageAddress},
               {"service.brenvo.test", service_host},
               {kVLESSServerName, service_host}};
  r->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (r->fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(r->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return base::Errorf("DNS resolver cannot listen on %s:%d: %s", address, port, std::strerror(errno));
  // The thread holds a raw pointer to the Resolver, so the destructor must join it before the
  // members go away. Polling with a 200 ms timeout lets it notice stop_ within about that time
  // even when no query arrives.
  r->thread_ = std::thread([p = r.get()] {
    char buf[1500];
    while (!p->stop_) {
      pollfd pfd{p->fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(p->fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      // Queries that DnsAnswer turns down come back empty and get no reply; a reply goes back to
      // the sender's address.
      std::string reply = DnsAnswer(std::string_view(buf, static_cast<size_t>(n)), p->names_);
      if (!reply.empty()) ::sendto(p->fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  return r;
}

Resolver::~Resolver() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace demo
