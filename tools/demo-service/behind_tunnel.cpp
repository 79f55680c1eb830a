#include "behind_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "peers.h"
#include "service.h"

namespace demo {
namespace {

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
  s.Get("/", [page_address, via](const httplib::Request& req, httplib::Response& res) {
    auto [how, server] = via(req.remote_addr);
    res.set_content(Html(page_address, req.remote_addr, how, server), "text/html; charset=utf-8");
  });
  s.Get("/whoami", [via](const httplib::Request& req, httplib::Response& res) {
    auto [how, server] = via(req.remote_addr);
    res.set_content(R"({"client":)" + base::json::Marshal(req.remote_addr) + R"(,"via":)" + base::json::Marshal(how) + R"(,"server":)" +
                        base::json::Marshal(server) + "}",
                    "application/json");
  });
}

std::string Resolver::Answer(std::string_view q, const std::string& service_host) {
  if (q.size() < 12) return "";
  auto u16 = [&](size_t at) { return static_cast<uint16_t>((static_cast<uint8_t>(q[at]) << 8) | static_cast<uint8_t>(q[at + 1])); };
  uint16_t flags = u16(2);
  if ((flags & 0x8000) || ((flags >> 11) & 0xF) != 0 || u16(4) != 1) return "";
  std::string name;
  size_t at = 12;
  while (true) {
    if (at >= q.size()) return "";
    size_t len = static_cast<uint8_t>(q[at++]);
    if (len == 0) break;
    if (len > 63 || at + len > q.size()) return "";
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + i])));
    at += len;
  }
  if (at + 4 > q.size()) return "";
  uint16_t qtype = u16(at), qclass = u16(at + 2);
  at += 4;

  std::string address;
  if (name == "demo.brenvo.test") address = kPageAddress;
  else if (name == "local.brenvo.test") address = kLocalPageAddress;
  else if (name == "service.brenvo.test" || name == kVLESSServerName) address = service_host;
  in_addr a{};
  bool known = !address.empty() && ::inet_pton(AF_INET, address.c_str(), &a) == 1;
  bool answer = known && qtype == 1 && qclass == 1;

  std::string out(q.substr(0, at));
  uint16_t rflags = 0x8000 | (flags & 0x0100) | 0x0080 | (known ? 0 : 3);
  out[2] = static_cast<char>(rflags >> 8);
  out[3] = static_cast<char>(rflags & 0xFF);
  out[6] = 0;
  out[7] = answer ? 1 : 0;
  for (int i = 8; i < 12; ++i) out[i] = 0;
  if (answer) {
    const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    out.append(reinterpret_cast<const char*>(rr), sizeof rr);
    out.append(reinterpret_cast<const char*>(&a.s_addr), 4);
  }
  return out;
}

base::Result<std::unique_ptr<Resolver>> Resolver::Listen(const std::string& address, uint16_t port, const std::string& service_host) {
  std::unique_ptr<Resolver> r(new Resolver());
  r->service_host_ = service_host;
  r->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (r->fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(r->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return base::Errorf("DNS resolver cannot listen on %s:%d: %s", address, port, std::strerror(errno));
  r->thread_ = std::thread([p = r.get()] {
    char buf[1500];
    while (!p->stop_) {
      pollfd pfd{p->fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(p->fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      std::string reply = Answer(std::string_view(buf, static_cast<size_t>(n)), p->service_host_);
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
