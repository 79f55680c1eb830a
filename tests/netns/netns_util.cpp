#include "netns/netns_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace netns {

CmdResult Run(const std::string& cmd) {
  CmdResult r;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) r.output.append(buf, n);
  int st = ::pclose(f);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string SkipReason() {
  if (::geteuid() != 0) return "needs root: network namespaces, TUN devices and wg (CI runs these as root)";
  if (Run("command -v ip && command -v wg && command -v ping").code != 0) return "needs iproute2, wireguard-tools and ping";
  return "";
}

bool HaveWireguardGo() { return Run("command -v wireguard-go").code == 0; }

Bed::Bed(const std::string& tag) {
  name_ = tag.substr(0, 1) + std::to_string(::getpid() % 100000);
  auto r = Script("up " + name_);
  up_ = r.code == 0;
  if (!up_) std::fprintf(stderr, "bed up failed: %s\n", r.output.c_str());
}

Bed::~Bed() { Script("down " + name_); }

CmdResult Bed::Script(const std::string& args) const {
  return Run(std::string("AWGD=") + AWGD_PATH + " bash " + BED_SCRIPT + " " + args);
}

CmdResult Bed::InNs(char side, const std::string& cmd) const { return Run("ip netns exec " + ns(side) + " " + cmd); }

std::string Bed::DeviceLog(char side) const { return Run("cat " + state_dir() + "/" + ifname(side) + ".log").output; }

namespace {

// Moves the calling thread into a named network namespace.
bool EnterNs(const std::string& name, std::string& error) {
  int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "open namespace " + name + ": " + std::strerror(errno);
    return false;
  }
  int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc < 0) {
    error = "setns " + name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

struct Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::vector<uint8_t> Final() {
    std::vector<uint8_t> out(32);
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    return out;
  }
};

bool WaitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

std::string InNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::string error;
  std::thread t([&] {
    if (EnterNs(ns, error)) fn();
  });
  t.join();
  return error;
}

TransferResult TcpTransfer(const std::string& from_ns, const std::string& to_ns, const std::string& to_addr, uint16_t port,
                           size_t bytes) {
  TransferResult result;
  std::vector<uint8_t> data(bytes);
  std::mt19937_64 rng(std::random_device{}());
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  {
    Digest d;
    d.Update(data.data(), data.size());
    result.sent_digest = d.Final();
  }
  bool v6 = to_addr.find(':') != std::string::npos;
  sockaddr_storage addr{};
  socklen_t alen;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, to_addr.c_str(), &a->sin6_addr);
    alen = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, to_addr.c_str(), &a->sin_addr);
    alen = sizeof(*a);
  }

  std::atomic<bool> listening{false}, server_failed{false};
  std::string server_error, client_error;
  std::vector<uint8_t> received_digest;
  std::thread server([&] {
    auto fail = [&](const std::string& e) {
      server_error = e;
      server_failed = true;
    };
    if (!EnterNs(to_ns, server_error)) return fail(server_error);
    int ls = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), alen) < 0 || ::listen(ls, 1) < 0) {
      fail(std::string("server bind/listen: ") + std::strerror(errno));
      ::close(ls);
      return;
    }
    listening = true;
    if (!WaitFd(ls, POLLIN, 20000)) {
      fail("server: no connection within 20 s");
      ::close(ls);
      return;
    }
    int c = ::accept(ls, nullptr, nullptr);
    ::close(ls);
    if (c < 0) return fail(std::string("accept: ") + std::strerror(errno));
    Digest d;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      if (!WaitFd(c, POLLIN, 20000)) {
        fail("server: stalled for 20 s");
        break;
      }
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fail(std::string("recv: ") + std::strerror(errno));
        break;
      }
      if (n == 0) break;
      d.Update(buf.data(), static_cast<size_t>(n));
    }
    ::close(c);
    received_digest = d.Final();
  });

  std::thread client([&] {
    if (!EnterNs(from_ns, client_error)) return;
    for (int i = 0; i < 200 && !listening && !server_failed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), alen) < 0) {
      client_error = std::string("connect: ") + std::strerror(errno);
      ::close(s);
      return;
    }
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(s, data.data() + off, std::min<size_t>(data.size() - off, 1 << 16), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        client_error = std::string("send: ") + std::strerror(errno);
        break;
      }
      off += static_cast<size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
    // Wait for the server to finish reading before closing.
    char b;
    if (WaitFd(s, POLLIN, 20000)) (void)!::recv(s, &b, 1, 0);
    ::close(s);
  });
  client.join();
  server.join();
  result.received_digest = received_digest;
  result.error = client_error.empty() ? server_error : client_error + (server_error.empty() ? "" : "; " + server_error);
  result.ok = result.error.empty() && result.received_digest == result.sent_digest;
  if (result.error.empty() && !result.ok) result.error = "digests differ";
  return result;
}

}  // namespace netns
