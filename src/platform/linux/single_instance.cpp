/*
 * Keeps one running copy per directory and id. Take holds an exclusive flock on a lock file, and
 * the holder's Serve listens on a Unix socket beside it. A later copy calls NotifyRunningCopy to
 * send a focus request and wait for the answer. Serve's thread runs Loop, which handles one
 * connection at a time, checks the peer's user and calls the callback before answering. The
 * destructor wakes Loop through an eventfd and joins it, then removes the socket and finally
 * releases the lock.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "platform/files.h"

namespace platform {

namespace {

// Both messages end in a line feed, which is where ReadLine stops, so a plain string comparison
// sees the whole message.
constexpr std::string_view kRequest = "focus\n";
constexpr std::string_view kAnswer = "ok\n";

base::Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, so a path of exactly its size is refused as
  // well.
  if (path.size() >= sizeof(addr.sun_path)) return base::Errorf("single instance: socket path too long: %q", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

std::string SocketPath(const std::string& dir, const std::string& id) { return dir + "/" + id + ".sock"; }

base::Error Errno(std::string_view what, const std::string& path) {
  return base::Errorf("single instance: %s %q: %s", what, path, std::strerror(errno));
}

// Reads until `want` bytes or a line feed arrived, the peer closed, or `limit` passed.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[64];
  // Stops at 64 bytes or at the first line feed. Bytes after the line feed in the same read stay
  // in the result, which then no longer equals kRequest or kAnswer.
  while (got.size() < 64 && got.find('\n') == std::string::npos) {
    // duration_cast truncates, so less than 1 ms left counts as 0 and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout or a poll error ends the read with what has arrived so far; a read of 0 bytes
    // means the peer closed.
    if (n <= 0) break;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. Any failure drops the rest
    // without a report.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

base::Result<std::unique_ptr<SingleInstanceLock>> SingleInstanceLock::Take(const std::string& dir,
                                                                           const std::string& id) {
  if (base::Error err = MakeDirs(dir, 0700)) {
    const auto* file_error = base::errors::As<FileError>(err);
    // The FileError's errno goes into the message; EIO is used when the error carries none.
    errno = file_error ? file_error->err : EIO;
    return Errno("cannot create folder", dir);
  }
  std::string lock_path = dir + "/" + id + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("cannot open", lock_path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    // A null pointer without an error means another copy holds the lock.
    if (e == EWOULDBLOCK) return std::unique_ptr<SingleInstanceLock>();
    errno = e;
    return Errno("cannot lock", lock_path);
  }
  return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(fd, SocketPath(dir, id)));
}

base::Error SingleInstanceLock::NotifyRunningCopy(const std::string& dir, const std::string& id,
                                                  std::chrono::milliseconds limit) {
  std::string path = SocketPath(dir, id);
  auto addr = SocketAddress(path);
  if (!addr) return addr.error();
  auto until = std::chrono::steady_clock::now() + limit;
  // The running copy may still be between taking the lock and listening: retry until the limit.
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Errno("cannot create socket for", path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) {
      WriteAll(fd, kRequest);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The answer gets at least 500 ms, even when connect retries have used up the limit.
      std::string answer = ReadLine(fd, std::max(left, std::chrono::milliseconds(500)));
      ::close(fd);
      // Once connected, any reply other than exactly kAnswer, including none, is an error and is
      // not retried.
      if (answer == kAnswer) return {};
      return base::Errorf("single instance: no answer from the running copy on %q", path);
    }
    int e = errno;
    ::close(fd);
    // Failed connects are retried every 50 ms until the limit; the last connect errno goes into
    // the message.
    if (std::chrono::steady_clock::now() >= until) {
      errno = e;
      return Errno("cannot reach the running copy on", path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

base::Error SingleInstanceLock::Serve(std::function<void()> on_second_instance) {
  // listen_fd_ is set only after a setup that succeeded, so a failed Serve may be called again.
  if (listen_fd_ >= 0) return base::errors::New("single instance: already serving");
  auto addr = SocketAddress(socket_path_);
  if (!addr) return addr.error();
  // The lock is ours, so a socket file left here belongs to a copy that is gone.
  ::unlink(socket_path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("cannot create socket", socket_path_);
  // A umask of 0077 during bind makes the socket file owner-only. The old mask is restored before
  // rc is checked.
  mode_t old_mask = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
  ::umask(old_mask);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    base::Error err = Errno("cannot listen on", socket_path_);
    ::close(fd);
    return err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    base::Error err = Errno("cannot create eventfd for", socket_path_);
    ::close(fd);
    ::unlink(socket_path_.c_str());
    return err;
  }
  listen_fd_ = fd;
  wake_fd_ = wake;
  // The thread uses this, so it has to end before the members go away; the destructor joins it.
  thread_ = std::thread([this, fn = std::move(on_second_instance)] { Loop(fn); });
  return {};
}

void SingleInstanceLock::Loop(std::function<void()> on_second_instance) {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake descriptor is checked before the listening socket, so a stop wins over a waiting
    // connection.
    if (n < 0 || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // A peer of another user is closed without reading or answering.
    bool same_user = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    // Each client may take up to 2 s while later ones wait. The callback runs on this thread
    // before the answer is sent.
    if (same_user && ReadLine(conn, std::chrono::seconds(2)) == kRequest) {
      if (on_second_instance) on_second_instance();
      WriteAll(conn, kAnswer);
    }
    ::close(conn);
  }
}

SingleInstanceLock::~SingleInstanceLock() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // Adding 1 to the eventfd counter makes it readable, which ends Loop.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  // Joining before closing listen_fd_ keeps Loop from polling a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
}

}  // namespace platform
