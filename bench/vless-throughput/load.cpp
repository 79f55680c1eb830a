// Load for the VLESS throughput bench: a sink that takes a length (8 bytes, big-endian) and that
// many bytes and answers the count, and a sender that pushes the bytes directly or through a
// SOCKS5 proxy and prints the rate once the sink has them all.
//
//   vless-bench-load sink ADDR PORT
//   vless-bench-load send ADDR PORT BYTES [SOCKS_ADDR SOCKS_PORT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

sockaddr_in Addr(const char* ip, const char* port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (::inet_pton(AF_INET, ip, &sin.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", ip);
    std::exit(2);
  }
  return sin;
}

bool ReadFull(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int Sink(const char* ip, const char* port) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin = Addr(ip, port);
  if (::bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(l, 16) != 0) {
    std::perror("sink");
    return 1;
  }
  for (;;) {
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      uint8_t hdr[8];
      if (ReadFull(c, hdr, 8)) {
        uint64_t want = 0, got = 0;
        for (uint8_t b : hdr) want = want << 8 | b;
        std::vector<uint8_t> buf(1 << 18);
        while (got < want) {
          ssize_t r = ::recv(c, buf.data(), std::min<uint64_t>(buf.size(), want - got), 0);
          if (r <= 0) break;
          got += static_cast<uint64_t>(r);
        }
        for (int i = 7; i >= 0; --i) hdr[7 - i] = static_cast<uint8_t>(got >> (8 * i));
        WriteFull(c, hdr, 8);
      }
      ::close(c);
    }).detach();
  }
}

int Send(const char* ip, const char* port, uint64_t bytes, const char* socks_ip, const char* socks_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target = Addr(ip, port);
  sockaddr_in first = socks_ip ? Addr(socks_ip, socks_port) : target;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&first), sizeof first) != 0) {
    std::perror("connect");
    return 1;
  }
  if (socks_ip) {
    uint8_t hello[] = {5, 1, 0}, answer[10];
    uint8_t req[10] = {5, 1, 0, 1};
    std::memcpy(req + 4, &target.sin_addr, 4);
    std::memcpy(req + 8, &target.sin_port, 2);
    if (!WriteFull(fd, hello, 3) || !ReadFull(fd, answer, 2) || answer[1] != 0 || !WriteFull(fd, req, 10) ||
        !ReadFull(fd, answer, 10) || answer[1] != 0) {
      std::fprintf(stderr, "socks handshake failed\n");
      return 1;
    }
  }
  auto start = std::chrono::steady_clock::now();
  uint8_t hdr[8];
  for (int i = 7; i >= 0; --i) hdr[7 - i] = static_cast<uint8_t>(bytes >> (8 * i));
  std::vector<uint8_t> buf(1 << 18, 0x5a);
  bool ok = WriteFull(fd, hdr, 8);
  for (uint64_t sent = 0; ok && sent < bytes; sent += buf.size())
    ok = WriteFull(fd, buf.data(), std::min<uint64_t>(buf.size(), bytes - sent));
  uint64_t got = 0;
  if (ok && ReadFull(fd, hdr, 8))
    for (uint8_t b : hdr) got = got << 8 | b;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got != bytes) {
    std::fprintf(stderr, "the sink got %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    return 1;
  }
  std::printf("%.0f\n", static_cast<double>(bytes) * 8 / secs / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink" && argc == 4) return Sink(argv[2], argv[3]);
  if (mode == "send" && (argc == 5 || argc == 7))
    return Send(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), argc == 7 ? argv[5] : nullptr, argc == 7 ? argv[6] : nullptr);
  std::fprintf(stderr, "usage: %s sink ADDR PORT | send ADDR PORT BYTES [SOCKS_ADDR SOCKS_PORT]\n", argv[0]);
  return 2;
}
