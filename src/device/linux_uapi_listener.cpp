/*
 * Serves the UAPI on a Unix stream socket. Listen refuses a path whose socket still accepts
 * connections, removes a stale file, and binds with owner-only permissions. The constructor starts
 * an accept thread, and each connection gets its own thread that passes the descriptor to
 * Device::UapiHandle and then marks itself done. Reap, run under mu_ on each accept, joins
 * finished threads and closes their descriptors. Close shuts down the listening socket and all
 * client sockets to unblock every thread, joins them all, and removes the socket file.
 */
#include "device/uapi_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "device/scratch.h"

namespace device {

namespace {
base::Error SysErr(const std::string& what) { return base::Errorf("%s: %s", what, std::strerror(errno)); }
}  // namespace

base::Result<std::unique_ptr<UapiListener>> UapiListener::Listen(const std::string& path, Device& device) {
  sockaddr_un addr{};
  // sun_path must also hold the terminating NUL, hence >=.
  if (path.size() >= sizeof(addr.sun_path)) return base::Errorf("socket path too long: %q", path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Errorf("create %s: %s", dir.string(), ec.message());
  }

  // A socket that still answers belongs to a running device.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return SysErr("socket");
  bool in_use = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(probe);
  if (in_use) return base::Errorf("UAPI socket %s is in use by another process", path);
  ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysErr("socket");
  // umask 0077 makes the file owner-only from the moment bind creates it; the umask is
  // process-wide, so it is restored at once.
  mode_t old = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (rc < 0) {
    auto e = SysErr("bind " + path);
    ::close(fd);
    return e;
  }
  if (::chmod(path.c_str(), 0600) < 0 || ::listen(fd, 16) < 0) {
    auto e = SysErr("listen " + path);
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  return std::unique_ptr<UapiListener>(new UapiListener(path, device, fd));
}

UapiListener::UapiListener(std::string path, Device& device, int fd)
    : path_(std::move(path)), device_(device), fd_(fd), acceptor_([this] { AcceptLoop(); }) {}

UapiListener::~UapiListener() { Close(); }

void UapiListener::AcceptLoop() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lk(mu_);
      if (closed_) return;
      // EINVAL or EBADF means the listening socket no longer accepts; any other error is retried.
      if (errno == EINVAL || errno == EBADF) return;
      continue;
    }
    std::lock_guard lk(mu_);
    if (closed_) {
      ::close(c);
      return;
    }
    Reap();
    Conn& conn = conns_.emplace_back();
    conn.fd = c;
    // The thread keeps a pointer to its Conn until it ends, so that Conn must stay in place.
    conn.thread = std::thread([this, p = &conn] {
      ThreadState thread_state("awg-uapi");
      Serve(p);
    });
  }
}

void UapiListener::Reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done.load()) {
      it->thread.join();
      ::close(it->fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void UapiListener::Serve(Conn* c) {
  device_.UapiHandle(c->fd);
  // Set only after UapiHandle returns, so Reap never closes a descriptor the handler is still
  // using.
  c->done = true;
}

void UapiListener::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
  }
  // Joined outside mu_, because AcceptLoop takes mu_ after its accept fails.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& c : conns_) {
    c.thread.join();
    ::close(c.fd);
  }
  conns_.clear();
  ::close(fd_);
  ::unlink(path_.c_str());
}

}  // namespace device
