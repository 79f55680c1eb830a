/*
 * Wraps a connected TCP socket in an OpenSSL client connection. TlsClient takes a shared context
 * for its options from a process-wide cache and builds an SSL object tagged with a key made of the
 * options, server name and peer address. It offers any ticket stored under that key and drives the
 * handshake on the now non-blocking socket until a deadline. The resulting TlsStream owns the
 * socket, the SSL object and one context reference, and frees them when destroyed. Tickets the
 * server sends reach OnNewSession through the key kept as the SSL object's ex data, and each
 * replaces the cached ticket for that key.
 */
#include "vless/core/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/format.h"

namespace vless::core {
namespace {

// Takes the oldest queued OpenSSL error and then empties the rest of the queue. An empty queue is
// reported as a closed connection.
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
  // Takes ownership of the socket, one context reference, the SSL object and the key string that
  // the SSL object's ex data points at.
  TlsStream(int fd, SSL_CTX* ctx, SSL* ssl, std::unique_ptr<std::string> session_key)
      : fd_(fd), ctx_(ctx), ssl_(ssl), session_key_(std::move(session_key)) {}
  // The SSL object is freed before the context reference and before the socket it uses is closed.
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
        // One call asks for at most 1 GiB so the length fits SSL_read's int parameter. A larger
        // buffer is only partly filled.
        n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
        // SSL_get_error is read under the same lock because it depends on the state that this call
        // left, which another thread's call could change.
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      }
      if (n > 0) return static_cast<size_t>(n);
      // Returns end of stream after a Close from another thread, or when the peer sends
      // close_notify.
      if (closed_ || err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // Waits outside the lock so the other direction can proceed. TLS may need to read in order
        // to write, so the polled direction follows the error, not the call.
        Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};  // peer closed without close_notify
      return base::Errorf("tls read: %s", SslErrorText());
    }
  }

  base::Error Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      // Checked before every chunk, so a Close stops a long write between chunks.
      if (closed_) return base::errors::New("tls write: closed");
      int n, err;
      {
        std::lock_guard lock(mu_);
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      }
      if (n > 0) {
        // A positive return advances the span, and the loop repeats until every byte is accepted.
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
    // Sends this side's close_notify under the lock; reading can go on afterwards.
    SSL_shutdown(ssl_);
  }
  // Needs no lock: the flag is atomic, and shutting the socket down makes pending SSL calls fail.
  // The caller then sees closed_, so Read returns 0 and Write fails.
  void Close() override {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  void Wait(short events) {
    // The one-second poll limit makes a waiting thread retry the SSL call and re-check closed_
    // even if readiness is never signalled.
    pollfd p{fd_, events, 0};
    ::poll(&p, 1, 1000);
  }
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::unique_ptr<std::string> session_key_;  // the ex data of ssl_, for tickets that come later
  // Serialises every call on ssl_. It is held only around one SSL call and its error lookup.
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

namespace {

// One context per set of options for the whole process: the trusted roots are read once, not per
// connection, and the server's session tickets let later connections resume.
struct ContextCache {
  std::mutex mu;
  std::map<std::string, SSL_CTX*> contexts;        // by options; guarded by mu
  std::map<std::string, SSL_SESSION*> sessions;    // by options, server name and address; guarded by mu
};

ContextCache& Cache() {
  static ContextCache* cache = new ContextCache();  // never destroyed: connections may outlive main
  return *cache;
}

int SessionKeyIndex() {
  // Allocated once, on first use. The slot holds each connection's session key string.
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Keeps the newest ticket of a server for the next connection to it.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, SessionKeyIndex()));
  // Returning 0 leaves the session reference with OpenSSL when the SSL object carries no key.
  if (!key) return 0;
  std::lock_guard lock(Cache().mu);
  // operator[] creates an empty slot for a key's first ticket. An older ticket is released before
  // it is replaced.
  SSL_SESSION*& slot = Cache().sessions[*key];
  if (slot) SSL_SESSION_free(slot);
  slot = session;
  return 1;  // the reference is ours now
}

// A context for these options (a reference the caller frees), or null with the reason.
SSL_CTX* SharedContext(const TlsOptions& opts, const std::string& key, std::string* why) {
  std::lock_guard lock(Cache().mu);
  if (auto it = Cache().contexts.find(key); it != Cache().contexts.end()) {
    // A hit hands out an extra reference, and the map's own reference keeps the context alive
    // between connections.
    SSL_CTX_up_ref(it->second);
    return it->second;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    *why = SslErrorText();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (!opts.skip_verify) {
    // With verification on, an unverifiable chain fails the handshake. With skip_verify, no verify
    // mode is set.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      *why = "trusted certificates: " + SslErrorText();
      SSL_CTX_free(ctx);
      return nullptr;
    }
  }
  if (!opts.alpn.empty()) {
    // ALPN wire format puts each protocol name after its one-byte length. For example, h2 and
    // http/1.1 become \x02h2\x08http/1.1.
    std::string wire;
    for (const auto& p : opts.alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  // OpenSSL stores no sessions itself and passes each new one to OnNewSession.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // The map keeps the first reference, and the caller receives a second.
  Cache().contexts[key] = ctx;
  SSL_CTX_up_ref(ctx);
  return ctx;
}

}  // namespace

base::Result<std::unique_ptr<Stream>> TlsClient(int fd, const TlsOptions& opts, std::chrono::milliseconds timeout) {
  // The options key covers everything that shapes the context. For example, verification plus ALPN
  // h2 and http/1.1 gives verify,h2,http/1.1.
  std::string options_key = std::string(opts.skip_verify ? "insecure" : "verify");
  for (const auto& p : opts.alpn) options_key += "," + p;
  std::string why;
  SSL_CTX* ctx = SharedContext(opts, options_key, &why);
  if (!ctx) {
    ::close(fd);
    return base::Errorf("tls: %s", why);
  }
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  uint16_t port = 0;
  // Adds server name, peer address and port to the options key, so a ticket is offered only to the
  // same server at the same address under the same options.
  auto session_key = std::make_unique<std::string>(options_key + "|" + opts.server_name + "|" +
                                                   FromSockAddr(peer, &port).String() + "|" + std::to_string(port));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The pointer stays valid because the string moves into the TlsStream together with ssl.
  SSL_set_ex_data(ssl, SessionKeyIndex(), session_key.get());
  {
    std::lock_guard lock(Cache().mu);
    // SSL_set_session takes its own reference, so the cached ticket also stays available to other
    // connections.
    if (auto it = Cache().sessions.find(*session_key); it != Cache().sessions.end()) SSL_set_session(ssl, it->second);
  }
  if (!opts.server_name.empty()) {
    // SNI is sent even when verification is skipped. The certificate name is checked only when
    // verifying.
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
    // Each poll is bounded by the time left, so the whole handshake honours one timeout. Once the
    // time is used up, a WANT error falls through and is reported as a timeout.
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && left.count() > 0) {
      pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    std::string why;
    long verify = SSL_get_verify_result(ssl);
    // Certificate failures are reported first, then an exhausted deadline, then the OpenSSL error
    // queue.
    if (verify != X509_V_OK) why = base::Format("certificate: %s", X509_verify_cert_error_string(verify));
    else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) why = "timed out";
    else why = SslErrorText();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return base::Errorf("tls handshake with %q: %s", opts.server_name, why);
  }
  return std::unique_ptr<Stream>(std::make_unique<TlsStream>(fd, ctx, ssl, std::move(session_key)));
}

}  // namespace vless::core
