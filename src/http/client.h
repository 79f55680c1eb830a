// The one HTTP client layer of the program, over libcurl: HTTP/1.1 and TLS, no proxy, per-request
// deadline and cancellation through base::Context, an overall per-request client timeout, custom
// headers, an optional cap on the body, streaming hooks, redirects, per-socket preparation and
// custom name resolution. An error names the method and the quoted address, then the cause:
//   Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused
//   Get "http://h/x": context deadline exceeded
// and keep base::errors::Canceled() / DeadlineExceeded() as their cause where they come from those.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/sockets.h"

namespace http {

// Header fields in the order they were set; names compare without regard to letter case.
class Header {
 public:
  // Replaces every earlier value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of `name`, or empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::optional<std::string> body;  // sent when present (even when empty)

  // Keep at most this many body bytes and ignore the rest without error; 0 keeps the whole body.
  size_t max_body = 0;
  // Streaming: called once with the final reply's head (status and headers, empty body) before any
  // body byte, then with each chunk of the body instead of collecting it. An error from either
  // stops the transfer and becomes Response::body_error.
  std::function<base::Error(const Response& head)> on_head;
  std::function<base::Error(std::string_view chunk)> on_data;
};

// Builds a request after checking the address with ParseURL; a malformed address answers
// `parse "ADDR": REASON`.
base::Result<Request> NewRequest(std::string method, std::string url, std::optional<std::string> body = std::nullopt);

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  Header header;
  int64_t content_length = -1;  // -1 when the reply announces none
  std::string body;             // empty when Request::on_data consumed it
  std::string url;              // the address that answered (after redirects)
  // Set when the body broke off after the head had arrived. The fields above then describe the
  // reply and `body` holds what arrived.
  base::Error body_error;
};

struct Options {
  // Overall limit of one request (connection, redirects, reading the body); zero means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{30000};  // per connection, TLS handshake included
  std::chrono::seconds tcp_keepalive{30};
  size_t max_idle_conns = 4;  // connections kept for reuse, all hosts together (0: none)
  std::chrono::seconds idle_conn_timeout{90};
  bool ipv4_only = false;
  // The request fails at the max_redirects-th redirect ("stopped after 10 redirects"); 0 turns
  // following redirects off.
  int max_redirects = 10;
  // Trust anchors (PEM file) used instead of the system bundle, for tests against local TLS servers.
  std::string ca_file;

  // Called for every socket just before it connects; an error fails that connection attempt and
  // becomes the dial error of the request.
  std::function<base::Error(platform::SocketHandle fd)> prepare_socket;
  // Resolves a host name (never called for address literals) to address texts; the client then
  // connects only to those. An error becomes `dial tcp: lookup HOST: ERR`.
  std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, const std::string& host)> resolve;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the reply. An error means no reply arrived (`Get "URL": cause`,
  // the cause kept); a reply whose body broke off is answered with Response::body_error set.
  // Any status is a reply, not an error. Safe to call from several threads at once.
  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;
  base::Result<Response> Get(const base::Context& ctx, std::string url) const;

  // Closes the connections kept for reuse; requests under way keep theirs.
  void CloseIdleConnections() const;

  const Options& options() const { return options_; }

 private:
  struct Pool;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

// The process-wide default client: no overall timeout, 30-second connect timeout, direct sockets.
std::shared_ptr<Client> DefaultClient();

}  // namespace http
