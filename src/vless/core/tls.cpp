#include "vless/core/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/format.h"

namespace vless::core {
namespace {

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// One SSL object used by a reading and a writing thread: every SSL call runs under the lock on a
// non-blocking socket, and the waits for readiness happen outside it.
class TlsStream : public Stream {
 public:
  TlsStream(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  ~TlsStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      int n, err;
      {
        std::lock_guard lock(mu_);
        n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      }
      if (n > 0) return static_cast<size_t>(n);
      if (closed_ || err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};  // peer closed without close_notify
      return base::Errorf("tls read: %s", SslErrorText());
    }
  }

  base::Error Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      if (closed_) return base::errors::New("tls write: closed");
      int n, err;
      {
        std::lock_guard lock(mu_);
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      }
      if (n > 0) {
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        continue;
      }
      return base::Errorf("tls write: %s", SslErrorText());
    }
    return {};
  }

  void CloseWrite() override {
    std::lock_guard lock(mu_);
    SSL_shutdown(ssl_);
  }
  void Close() override {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  void Wait(short events) {
    pollfd p{fd_, events, 0};
    ::poll(&p, 1, 1000);
  }
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<Stream>> TlsClient(int fd, const TlsOptions& opts, std::chrono::milliseconds timeout) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    ::close(fd);
    return base::Errorf("tls: %s", SslErrorText());
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (!opts.skip_verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      std::string why = SslErrorText();
      SSL_CTX_free(ctx);
      ::close(fd);
      return base::Errorf("tls: trusted certificates: %s", why);
    }
  }
  if (!opts.alpn.empty()) {
    std::string wire;
    for (const auto& p : opts.alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!opts.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, opts.server_name.c_str());
    if (!opts.skip_verify) SSL_set1_host(ssl, opts.server_name.c_str());
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int err = SSL_get_error(ssl, r);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && left.count() > 0) {
      pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    std::string why;
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) why = base::Format("certificate: %s", X509_verify_cert_error_string(verify));
    else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) why = "timed out";
    else why = SslErrorText();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return base::Errorf("tls handshake with %q: %s", opts.server_name, why);
  }
  return std::unique_ptr<Stream>(std::make_unique<TlsStream>(fd, ctx, ssl));
}

}  // namespace vless::core
