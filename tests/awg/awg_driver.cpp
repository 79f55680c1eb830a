// awg_driver PRODUCT [vless]: the AWG manager (with "vless": the VLESS manager) as start-up builds
// it, driven line by line on standard input (for namespace tests, which run it with `ip netns
// exec`, and for killing it mid-tunnel).
//   connect PATH   -> "ok" or "error: TEXT"      disconnect -> "ok"
//   status         -> the status text            ifindex    -> the tunnel's interface index
//   pid            -> the process id              quit       -> ends
// It answers "ready" once the manager exists (after what a tunnel of an earlier run left was undone).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "awg/manager.h"
#include "base/log.h"
#include "tunnelhelper/client.h"
#include "vless/manager.h"

int main(int argc, char** argv) {
  bool vless = argc == 3 && std::string(argv[2]) == "vless";
  if (argc != 2 && !vless) {
    std::fprintf(stderr, "usage: awg_driver PRODUCT [vless]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The program's log header: date and time first, then the line prefix.
  base::log::SetFlags(base::log::kDate | base::log::kTime | base::log::kMsgPrefix);
  tunnelhelper::UndoLeftoverTunnels();
  std::shared_ptr<tunnel::Manager> mgr;
  if (vless)
    mgr = vless::NewManager(argv[1]);
  else
    mgr = awg::NewManager(argv[1]);
  auto ctx = base::Context::Background();
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd;
    std::getline(in >> std::ws, arg);
    if (cmd == "connect") {
      std::ifstream f(arg);
      std::stringstream text;
      text << f.rdbuf();
      auto err = mgr->Connect(ctx, text.str());
      std::cout << (err ? "error: " + err.message() : "ok") << std::endl;
    } else if (cmd == "disconnect") {
      auto err = mgr->Disconnect(ctx);
      std::cout << (err ? "error: " + err.message() : "ok") << std::endl;
    } else if (cmd == "status") {
      auto s = mgr->GetStatus(ctx);
      std::cout << (s ? std::string(tunnel::StatusText(*s)) : "error: " + s.error().message()) << std::endl;
    } else if (cmd == "ifindex") {
      std::cout << mgr->TunnelInterfaceIndex() << std::endl;
    } else if (cmd == "pid") {
      std::cout << ::getpid() << std::endl;
    } else if (cmd == "quit") {
      break;
    } else {
      std::cout << "error: unknown command " << cmd << std::endl;
    }
  }
  return 0;
}
