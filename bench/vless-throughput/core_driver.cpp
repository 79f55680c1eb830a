// Runs the VLESS manager over our core with a service envelope read from a file, until SIGINT or
// SIGTERM; then disconnects and prints the process's peak resident memory. With --first-byte, also
// prints the time from Connect() to its return and to the first byte that came back through the
// tunnel from the bench's sink at ADDR:PORT (one byte sent, its count answered).
//
//   vless-bench-core ENVELOPE_FILE [--first-byte ADDR PORT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "vless/manager.h"

namespace {

using Clock = std::chrono::steady_clock;

// One byte to the sink and its 8-byte answer; false on any failure.
bool FirstByte(const char* ip, const char* port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (::inet_pton(AF_INET, ip, &sin.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  uint8_t req[9] = {0, 0, 0, 0, 0, 0, 0, 1, 'x'}, answer[8];
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 && ::send(fd, req, sizeof req, MSG_NOSIGNAL) == 9;
  size_t got = 0;
  while (ok && got < sizeof answer) {
    ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
    ok = n > 0;
    if (ok) got += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok && answer[7] == 1;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  bool first_byte = argc == 5 && std::strcmp(argv[2], "--first-byte") == 0;
  if (argc != 2 && !first_byte) {
    std::fprintf(stderr, "usage: %s ENVELOPE_FILE [--first-byte ADDR PORT]\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[1]);
  std::stringstream text;
  text << f.rdbuf();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto manager = vless::NewManager("bench");
  auto start = Clock::now();
  if (base::Error e = manager->Connect(base::Context::Background(), text.str())) {
    std::fprintf(stderr, "connect: %s\n", e.message().c_str());
    return 1;
  }
  auto connected = Clock::now();
  if (first_byte) {
    bool ok = FirstByte(argv[3], argv[4]);
    std::printf("connect %.1f ms, first byte %s %.1f ms\n", Ms(connected - start), ok ? "after" : "FAILED after",
                Ms(Clock::now() - start));
  }
  std::printf("connected\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)manager->Disconnect(base::Context::Background());
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) std::printf("peak RSS %s\n", line.substr(6).c_str());
  return 0;
}
