// A real HTTP server on 127.0.0.1 (cpp-httplib) for tests: binds a free port, serves on its own
// thread, stops on destruction. Handlers are registered on server() before or after Start().
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "platform/socket_address.h"
#include "platform/sockets.h"

namespace testing_http {

class LoopbackServer {
 public:
  LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // An HTTPS server with the given certificate and key files.
  LoopbackServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {}
#endif
  ~LoopbackServer() { Stop(); }

  httplib::Server& server() { return *server_; }

  // Binds a free loopback port and starts serving.
  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

// A gate handlers can wait on, so a test controls how long a reply takes. Declare it after the
// server: it opens when destroyed, before the server stops and waits for its handlers.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    base::MutexLock lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until opened or `limit` passed; answers whether it was opened.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    base::MutexLock lk(mu_);
    return cv_.wait_for(mu_, limit, [&]() REQUIRES(mu_) { return open_; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// A TCP socket bound to a free loopback port (not listening yet).
inline platform::SocketHandle BindLoopback(int* port) {
  platform::SocketHandle fd = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A port on which nothing listens (bound, then closed).
inline int ClosedPort() {
  int port = 0;
  platform::CloseSocket(BindLoopback(&port));
  return port;
}

// A TCP server that answers every connection with fixed bytes and closes it (for replies no real
// HTTP server sends: a body cut short, garbage instead of a status line).
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = BindLoopback(&port_);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        platform::SocketHandle c = ::accept(fd_, nullptr, nullptr);
        if (c == platform::kNoSocket) return;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        {
          base::MutexLock lk(mu_);
          last_request_ = req;
        }
        (void)!::send(c, reply_.data(), static_cast<int>(reply_.size()), 0);
        platform::CloseSocket(c);
      }
    });
  }
  ~RawServer() {
#ifdef _WIN32
    ::shutdown(fd_, SD_BOTH);
#else
    ::shutdown(fd_, SHUT_RDWR);
#endif
    platform::CloseSocket(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string last_request() {
    base::MutexLock lk(mu_);
    return last_request_;
  }

 private:
  base::Mutex mu_;
  std::string last_request_ GUARDED_BY(mu_);
  std::string reply_;
  platform::SocketHandle fd_ = platform::kNoSocket;
  int port_ = 0;
  std::thread thread_;
};


}  // namespace testing_http
