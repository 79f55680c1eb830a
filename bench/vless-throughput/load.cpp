// Load for the VLESS benches: a TCP sink that takes a length (8 bytes, big-endian) and that many
// bytes and answers the count; a sender that pushes the bytes directly or through a SOCKS5 proxy
// and prints the rate once the sink has them all; many such flows at once; and a UDP sink and
// sender for datagram throughput and loss.
//
//   vless-bench-load sink ADDR PORT
//   vless-bench-load send ADDR PORT BYTES [SOCKS_ADDR SOCKS_PORT]
//   vless-bench-load flows ADDR PORT FLOWS BYTES [SOCKS_ADDR SOCKS_PORT]
//       FLOWS connections open at once, then each sends BYTES; prints "completed N of FLOWS in S s"
//   vless-bench-load udp-sink ADDR PORT
//   vless-bench-load udp-send ADDR PORT COUNT SIZE MBITS
//       COUNT datagrams of SIZE bytes at MBITS Mbit/s (0: as fast as the socket takes them); prints
//       "sent MBIT/S received MBIT/S loss PERCENT". ADDR:PORT is the sink, or a forwarder to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) p[7 - i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void RaiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

int Sink(const char* ip, const char* port) {
  RaiseFileLimit();
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin = Addr(ip, port);
  if (::bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(l, 4096) != 0) {
    std::perror("sink");
    return 1;
  }
  for (;;) {
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      uint8_t hdr[8];
      if (ReadFull(c, hdr, 8)) {
        uint64_t want = Get64(hdr), got = 0;
        std::vector<uint8_t> buf(want < (1 << 18) ? 4096 : 1 << 18);
        while (got < want) {
          ssize_t r = ::recv(c, buf.data(), std::min<uint64_t>(buf.size(), want - got), 0);
          if (r <= 0) break;
          got += static_cast<uint64_t>(r);
        }
        Put64(hdr, got);
        WriteFull(c, hdr, 8);
      }
      ::close(c);
    }).detach();
  }
}

// A connected socket to ip:port, through the SOCKS5 proxy when one is given; -1 on failure.
int Open(const char* ip, const char* port, const char* socks_ip, const char* socks_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target = Addr(ip, port);
  sockaddr_in first = socks_ip ? Addr(socks_ip, socks_port) : target;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&first), sizeof first) != 0) {
    ::close(fd);
    return -1;
  }
  if (socks_ip) {
    uint8_t hello[] = {5, 1, 0}, answer[10];
    uint8_t req[10] = {5, 1, 0, 1};
    std::memcpy(req + 4, &target.sin_addr, 4);
    std::memcpy(req + 8, &target.sin_port, 2);
    if (!WriteFull(fd, hello, 3) || !ReadFull(fd, answer, 2) || answer[1] != 0 || !WriteFull(fd, req, 10) ||
        !ReadFull(fd, answer, 10) || answer[1] != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Sends the length and `bytes` bytes; true when the sink answers that it got them all.
bool Transfer(int fd, uint64_t bytes, std::vector<uint8_t>& buf) {
  uint8_t hdr[8];
  Put64(hdr, bytes);
  bool ok = WriteFull(fd, hdr, 8);
  for (uint64_t sent = 0; ok && sent < bytes; sent += buf.size())
    ok = WriteFull(fd, buf.data(), std::min<uint64_t>(buf.size(), bytes - sent));
  return ok && ReadFull(fd, hdr, 8) && Get64(hdr) == bytes;
}

int Send(const char* ip, const char* port, uint64_t bytes, const char* socks_ip, const char* socks_port) {
  int fd = Open(ip, port, socks_ip, socks_port);
  if (fd < 0) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  auto start = Clock::now();
  std::vector<uint8_t> buf(1 << 18, 0x5a);
  bool ok = Transfer(fd, bytes, buf);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "the sink did not get all %llu bytes\n", static_cast<unsigned long long>(bytes));
    return 1;
  }
  std::printf("%.0f\n", static_cast<double>(bytes) * 8 / secs / 1e6);
  return 0;
}

int Flows(const char* ip, const char* port, int flows, uint64_t bytes, const char* socks_ip, const char* socks_port) {
  RaiseFileLimit();
  std::atomic<int> completed{0}, opened{0};
  // Every flow is open before any sends: the flows are concurrent, not merely many.
  std::barrier all_open(flows);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < flows; ++i)
    threads.emplace_back([&] {
      int fd = Open(ip, port, socks_ip, socks_port);
      if (fd >= 0) ++opened;
      all_open.arrive_and_wait();
      std::vector<uint8_t> buf(16384, 0x5a);
      if (fd >= 0 && Transfer(fd, bytes, buf)) ++completed;
      if (fd >= 0) ::close(fd);
    });
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("completed %d of %d in %.2f s (%d opened)\n", completed.load(), flows, secs, opened.load());
  return completed == flows ? 0 : 1;
}

int UdpSink(const char* ip, const char* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_in sin = Addr(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    std::perror("udp sink");
    return 1;
  }
  // Datagrams carry a run number in their first 8 bytes; a datagram of 8 bytes asks for the
  // count of that run and is answered with run, datagrams, bytes.
  uint64_t run = 0, count = 0, bytes = 0;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 8) continue;
    uint64_t r = Get64(buf.data());
    if (r != run) {
      run = r;
      count = bytes = 0;
    }
    if (n == 8) {
      uint8_t answer[24];
      Put64(answer, run);
      Put64(answer + 8, count);
      Put64(answer + 16, bytes);
      ::sendto(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), len);
      continue;
    }
    ++count;
    bytes += static_cast<uint64_t>(n);
  }
}

int UdpSend(const char* ip, const char* port, uint64_t count, size_t size, double mbits) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Addr(ip, port);
  if (size < 9 || size > 65000 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "udp-send: bad size or address\n");
    return 2;
  }
  uint64_t run = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) | 1;
  std::vector<uint8_t> buf(size, 0x5a);
  Put64(buf.data(), run);
  auto start = Clock::now();
  double gap = mbits > 0 ? static_cast<double>(size) * 8 / (mbits * 1e6) : 0;  // seconds per datagram
  for (uint64_t i = 0; i < count; ++i) {
    if (gap > 0) {
      auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap * static_cast<double>(i)));
      while (Clock::now() < due) {
      }
    }
    while (::send(fd, buf.data(), size, 0) < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Late datagrams still on their way are counted: the answer is taken once it stops growing.
  uint64_t got = 0, last = UINT64_MAX;
  for (int tries = 0; tries < 100; ++tries) {
    uint8_t ask[8], answer[24];
    Put64(ask, run);
    ::send(fd, ask, sizeof ask, 0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (::recv(fd, answer, sizeof answer, 0) != 24 || Get64(answer) != run) continue;
    got = Get64(answer + 8);
    if (got == last) break;
    last = got;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  double sent_mbit = static_cast<double>(count * size) * 8 / secs / 1e6;
  std::printf("sent %.0f received %.0f loss %.2f\n", sent_mbit, static_cast<double>(got * size) * 8 / secs / 1e6,
              100.0 * static_cast<double>(count - std::min(got, count)) / static_cast<double>(count));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto socks = [&](int at) { return argc == at + 2 ? std::pair{argv[at], argv[at + 1]} : std::pair<char*, char*>{}; };
  if (mode == "sink" && argc == 4) return Sink(argv[2], argv[3]);
  if (mode == "send" && (argc == 5 || argc == 7))
    return Send(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), socks(5).first, socks(5).second);
  if (mode == "flows" && (argc == 6 || argc == 8))
    return Flows(argv[2], argv[3], std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10), socks(6).first, socks(6).second);
  if (mode == "udp-sink" && argc == 4) return UdpSink(argv[2], argv[3]);
  if (mode == "udp-send" && argc == 7)
    return UdpSend(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoul(argv[5], nullptr, 10), std::atof(argv[6]));
  std::fprintf(stderr,
               "usage: %s sink ADDR PORT | send ADDR PORT BYTES [SOCKS_ADDR SOCKS_PORT] |\n"
               "  flows ADDR PORT FLOWS BYTES [SOCKS_ADDR SOCKS_PORT] | udp-sink ADDR PORT | udp-send ADDR PORT COUNT SIZE MBITS\n",
               argv[0]);
  return 2;
}
