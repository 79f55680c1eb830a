// Runs the VLESS manager over our core with a service envelope read from a file, until SIGINT or
// SIGTERM; then disconnects and prints the process's peak resident memory.
//
//   vless-bench-core ENVELOPE_FILE
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vless/manager.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ENVELOPE_FILE\n", argv[0]);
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
  if (base::Error e = manager->Connect(base::Context::Background(), text.str())) {
    std::fprintf(stderr, "connect: %s\n", e.message().c_str());
    return 1;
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
