// awgd [--foreground] IFNAME: the userspace device as a daemon. Creates the TUN interface, serves
// the UAPI on /var/run/wireguard/IFNAME.sock (for the wg tool) and runs until SIGTERM or SIGINT,
// then closes the interface and removes the socket.
//
// Environment: LOG_LEVEL=verbose|error|silent (default error); AWGD_UAPI_DIR overrides the
// socket's folder. In the background (without --foreground) the log is discarded once set-up
// has succeeded.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "device/device.h"
#include "device/linux_bind.h"
#include "device/linux_tun.h"
#include "device/uapi_listener.h"

namespace {

constexpr int kDefaultMtu = 1420;

int Fail(const std::string& msg) {
  std::fprintf(stderr, "awgd: %s\n", msg.c_str());
  return 1;
}

void Usage() { std::fprintf(stderr, "usage: awgd [--foreground] IFNAME\n"); }

bool ValidName(const std::string& n) {
  if (n.empty() || n.size() > 15 || n == "." || n == "..") return false;
  for (char c : n)
    if (c == '/' || c == ':' || c <= ' ' || c == 127) return false;
  return true;
}

// Runs the daemon; `ready` (when not -1) receives one status byte once set-up finished.
int Run(const std::string& name, int ready) {
  auto report = [&](char status) {
    if (ready >= 0) {
      (void)!::write(ready, &status, 1);
      ::close(ready);
      ready = -1;
    }
  };

  std::string level = std::getenv("LOG_LEVEL") ? std::getenv("LOG_LEVEL") : "error";
  base::log::SetFlags(base::log::kDate | base::log::kTime);
  device::Options opts;
  if (level == "verbose" || level == "debug")
    opts.logger.verbose = [name](const std::string& l) { base::log::Printf("DEBUG: (%s) %s", name, l); };
  if (level != "silent")
    opts.logger.error = [name](const std::string& l) { base::log::Printf("ERROR: (%s) %s", name, l); };

  // Signals are taken by sigwait below, so block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto tun = device::LinuxTun::Create(name, kDefaultMtu);
  if (!tun) {
    report(1);
    return Fail(base::Format("failed to create TUN device %s: %v", name, tun.error()));
  }
  auto dev = device::Device::Create(std::move(*tun), std::make_unique<device::LinuxBind>(), opts);
  if (auto r = dev->Up(); !r.ok()) {
    report(1);
    return Fail(base::Format("failed to bring the device up: %v", r.error()));
  }
  const char* dir = std::getenv("AWGD_UAPI_DIR");
  std::string path = std::string(dir && *dir ? dir : "/var/run/wireguard") + "/" + name + ".sock";
  auto uapi = device::UapiListener::Listen(path, *dev);
  if (!uapi) {
    dev->Close();
    report(1);
    return Fail(base::Format("failed to listen on UAPI socket: %v", uapi.error()));
  }
  if (opts.logger.verbose) opts.logger.verbose("UAPI listener started");
  if (ready >= 0) {
    // A daemon lets go of the terminal (and of any pipe its starter reads) once it is ready.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(null);
    }
  }
  report(0);

  // Sleeps until a signal: SIGTERM/SIGINT, or SIGUSR1 from the watcher when the device fails.
  std::thread watcher([&dev] {
    dev->Wait();
    ::kill(::getpid(), SIGUSR1);
  });
  int exit_code = 0;
  int sig = 0;
  while (sigwait(&sigs, &sig) != 0 || (sig == SIGUSR1 && !dev->IsClosed())) {
  }
  if (sig == SIGUSR1) {
    std::fprintf(stderr, "awgd: the TUN device %s went away\n", name.c_str());
    exit_code = 1;
  }
  (*uapi)->Close();
  dev->Close();
  watcher.join();
  dev.reset();
  if (opts.logger.verbose) opts.logger.verbose("Shutting down");
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--foreground" || a == "-f") {
      foreground = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      Usage();
      return Fail("unknown option " + a);
    } else if (name.empty()) {
      name = a;
    } else {
      Usage();
      return Fail("more than one interface name given");
    }
  }
  if (name.empty()) {
    Usage();
    return 2;
  }
  if (!ValidName(name)) return Fail("invalid interface name \"" + name + "\" (at most 15 characters, no '/', ':' or blanks)");
  if (::geteuid() != 0) return Fail("must run as root (needs CAP_NET_ADMIN for the TUN device)");

  if (foreground) return Run(name, -1);

  // Background: the child runs the device; the parent waits for it to be ready and exits.
  int fds[2];
  if (::pipe(fds) < 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(fds[0]);
    ::setsid();
    if (::chdir("/") < 0) {
    }
    return Run(name, fds[1]);
  }
  ::close(fds[1]);
  char status = 1;
  ssize_t n = ::read(fds[0], &status, 1);
  if (n != 1) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return 1;
  }
  return status == 0 ? 0 : 1;
}
