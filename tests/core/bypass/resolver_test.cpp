// The bypass client's DNS stub against resolvers on loopback: a resolver that never answers costs
// one timeout, and the resend goes to the next resolver of the list.
#include "core/bypass/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::bypass {
namespace {

// A UDP resolver on 127.0.0.1 with a port of its own. When `answers`, "service.test" gets
// 192.0.2.7 and other names NXDOMAIN; otherwise it only counts what arrives.
class LoopbackResolver {
 public:
  explicit LoopbackResolver(bool answers) : answers_(answers) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackResolver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }
  bool ok() const { return fd_ >= 0; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17) continue;
      ++queries_;
      if (!answers_) continue;
      std::string name;
      size_t i = 12;
      while (i < static_cast<size_t>(n) && q[i] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + i + 1), q[i]);
        i += q[i] + 1u;
      }
      size_t qend = i + 5;
      if (qend > static_cast<size_t>(n)) continue;
      std::vector<uint8_t> r(q, q + qend);
      r[2] = 0x81;
      r[3] = 0x80;
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      if (name == "service.test") {
        r[7] = 1;
        const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
        r.insert(r.end(), rr, rr + sizeof rr);
      } else {
        r[3] |= 3;
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  bool answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(BypassResolver, AQueryUnansweredByOneResolverIsAskedOfTheNext) {
  LoopbackResolver silent(false), answering(true);
  ASSERT_TRUE(silent.ok() && answering.ok());
  auto no_preparation = [](int) { return base::Error(); };
  // The resolver counter is process-wide: within two look-ups one starts at the silent resolver.
  for (int i = 0; i < 2; ++i) {
    auto addrs = LookupIPv4(base::Context::Background(), "service.test", {silent.address(), answering.address()}, no_preparation);
    ASSERT_TRUE(addrs.ok()) << "look-up " << i << ": " << addrs.error().message();
    EXPECT_EQ(*addrs, std::vector<std::string>{"192.0.2.7"});
  }
  EXPECT_GE(silent.queries(), 1) << "no look-up started at the silent resolver";
  EXPECT_LE(silent.queries(), 2) << "a resend went to the silent resolver again";
}

}  // namespace
}  // namespace core::bypass
