#include "core/bypass/resolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/format.h"

namespace core::bypass {

namespace {

using namespace std::chrono_literals;

constexpr int kQueryTimeoutMs = 3000;  // connect and answer wait of one DNS server connection
constexpr int kTries = 2;

// Picks the resolver of every query connection in turn, process-wide.
std::atomic<uint64_t> next_resolver{0};

struct Lookup {
  const std::vector<sockaddr_in>* servers = nullptr;
  const std::function<base::Error(int)>* prepare = nullptr;
  base::Error socket_error;  // the first refusal of a query socket
  // The server c-ares meant for each connected socket: answers are shown to it as coming from there.
  std::map<ares_socket_t, std::pair<sockaddr_storage, socklen_t>> meant;
  // Datagram sockets that have sent a query: c-ares resends a timed-out query on the same socket,
  // which is then connected to the next resolver first.
  std::map<ares_socket_t, bool> datagram_sent;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

ares_socket_t OpenSocket(int domain, int type, int protocol, void* user) {
  auto* l = static_cast<Lookup*>(user);
  if (domain != AF_INET) {
    if (!l->socket_error) l->socket_error = base::Error("bypass resolver: v6 disabled");
    errno = EAFNOSUPPORT;
    return ARES_SOCKET_BAD;
  }
  ares_socket_t fd = ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);  // c-ares reads until EAGAIN
  if (fd != ARES_SOCKET_BAD && type == SOCK_DGRAM) l->datagram_sent[fd] = false;
  return fd;
}

int CloseSocket(ares_socket_t fd, void* user) {
  static_cast<Lookup*>(user)->meant.erase(fd);
  static_cast<Lookup*>(user)->datagram_sent.erase(fd);
  return ::close(fd);
}

const sockaddr_in& NextResolver(const Lookup& l) { return (*l.servers)[next_resolver.fetch_add(1) % l.servers->size()]; }

// Whatever server c-ares chose, the connection goes to the next resolver of the list.
int ConnectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* user) {
  auto* l = static_cast<Lookup*>(user);
  auto& meant = l->meant[fd];
  std::memcpy(&meant.first, addr, std::min<size_t>(len, sizeof meant.first));
  meant.second = len;
  const sockaddr_in& to = NextResolver(*l);
  if (base::Error e = (*l->prepare)(fd)) {
    if (!l->socket_error) l->socket_error = e;
    errno = ECONNREFUSED;
    return -1;
  }
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A connected socket only receives from the resolver it was sent to; c-ares checks the sender
// against the server it chose, so it is told that one.
ares_ssize_t RecvFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* from_len,
                      void* user) {
  auto* l = static_cast<Lookup*>(user);
  ares_ssize_t n = ::recvfrom(fd, buf, len, flags, from, from_len);
  auto it = l->meant.find(fd);
  if (n >= 0 && from && from_len && it != l->meant.end()) {
    socklen_t copy = std::min<socklen_t>(*from_len, it->second.second);
    std::memcpy(from, &it->second.first, copy);
    *from_len = it->second.second;
  }
  return n;
}

// A datagram socket's every query after its first (a resend after a timeout, or the next name to
// try) is a new query connection: the socket is connected to the next resolver before it sends, so
// a silent resolver costs one timeout, not the look-up. Late answers of the previous resolver are
// no longer received.
ares_ssize_t SendV(ares_socket_t fd, const iovec* iov, int iov_count, void* user) {
  auto* l = static_cast<Lookup*>(user);
  if (auto it = l->datagram_sent.find(fd); it != l->datagram_sent.end()) {
    if (it->second) {
      const sockaddr_in& to = NextResolver(*l);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return -1;
    }
    it->second = true;
  }
  return ::writev(fd, iov, iov_count);
}

const ares_socket_functions kSocketFunctions = {OpenSocket, CloseSocket, ConnectSocket, RecvFrom, SendV};

void OnAnswer(void* user, int status, int, ares_addrinfo* result) {
  auto* l = static_cast<Lookup*>(user);
  l->done = true;
  l->status = status;
  if (status != ARES_SUCCESS || !result) return;
  for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
    if (n->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) l->addrs.emplace_back(text);
  }
  ares_freeaddrinfo(result);
}

base::Result<std::vector<sockaddr_in>> ParseServers(const std::vector<std::string>& resolvers) {
  std::vector<sockaddr_in> out;
  for (const std::string& r : resolvers) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    size_t colon = r.rfind(':');
    std::string host = colon == std::string::npos ? r : r.substr(0, colon);
    int port = 53;
    if (colon != std::string::npos) {
      std::string_view digits = std::string_view(r).substr(colon + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (ec != std::errc() || end != digits.data() + digits.size()) port = -1;
    }
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
      return base::Errorf("bypass resolver: bad resolver address %q", r);
    a.sin_port = htons(static_cast<uint16_t>(port));
    out.push_back(a);
  }
  if (out.empty()) return base::Error("bypass resolver: no resolvers");
  return out;
}

// One channel per look-up: nothing is shared between threads but the resolver counter.
class Channel {
 public:
  explicit Channel(Lookup* lookup) {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_options opts{};
    opts.timeout = kQueryTimeoutMs;
    opts.tries = kTries;
    char lookups[] = "fb";  // the hosts file, then DNS
    opts.lookups = lookups;
    status_ = ares_init_options(&channel_, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
    if (status_ == ARES_SUCCESS) ares_set_socket_functions(channel_, &kSocketFunctions, lookup);
  }
  ~Channel() {
    if (status_ == ARES_SUCCESS) ares_destroy(channel_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  int status() const { return status_; }
  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_ = nullptr;
  int status_ = ARES_ENOTINITIALIZED;
};

}  // namespace

base::Result<std::vector<std::string>> LookupIPv4(const base::Context& ctx, const std::string& host,
                                                  const std::vector<std::string>& resolvers,
                                                  const std::function<base::Error(int fd)>& prepare) {
  auto servers = ParseServers(resolvers);
  if (!servers) return servers.error();
  Lookup lookup;
  lookup.servers = &*servers;
  lookup.prepare = &prepare;
  Channel channel(&lookup);
  if (channel.status() != ARES_SUCCESS) return base::Errorf("bypass resolver: %s", ares_strerror(channel.status()));

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NOSORT;  // sorting would connect probe sockets, which are no query connections
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, OnAnswer, &lookup);

  while (!lookup.done) {
    if (ctx.Done()) {
      ares_cancel(channel.get());  // calls OnAnswer with ARES_ECANCELLED
      return ctx.Err();
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    timeval tv{}, max{0, 100000};  // wake at least every 100 ms to notice a cancelled context
    timeval* wait = ares_timeout(channel.get(), &max, &tv);
    int ms = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
    int n = ::poll(fds.data(), fds.size(), ms);
    if (n <= 0) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
      bool writable = p.revents & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(channel.get(), readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  if (lookup.socket_error) return lookup.socket_error;
  if (lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENODATA || (lookup.status == ARES_SUCCESS && lookup.addrs.empty()))
    return base::Error("no such host");
  if (lookup.status != ARES_SUCCESS) return base::Error(ares_strerror(lookup.status));
  return lookup.addrs;
}

}  // namespace core::bypass
