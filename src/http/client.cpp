/*
 * Sends HTTP/1.1 requests through libcurl and collects their replies, mapping curl failures to
 * error texts by phase. Client::Do runs each hop in order. Target checks the URL, and ResolveList
 * may pin the host to addresses from Options::resolve. SetUpTransfer and SetMethodAndBody then
 * configure a pooled Slot, Perform drives it until it finishes or the context ends, and Failure
 * turns the result into an error. OnHeader, OnData and OnOpenSocket fill an Exchange that lives
 * for one hop. Do follows redirects itself, since curl's following is off, and returns each Slot
 * to the pool after its hop so its connection can be reused.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/format.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "base/strconv.h"
#include "http/url.h"
#include "base/strings.h"
#include "platform/socket_address.h"
#include "platform/sockets.h"

namespace http {

namespace {

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init must run before other curl calls and is not thread-safe; call_once runs it
  // exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// `Get "URL": cause` (the method with only its first letter upper case), with the cause kept.
base::Error URLError(std::string_view method, std::string_view url, const base::Error& cause) {
  // "POST" becomes "Post", and an empty method gives an empty prefix.
  std::string op = method.empty() ? "" : std::string(method.substr(0, 1)) + base::AsciiLower(method.substr(1));
  return base::Error::Wrapping(base::Format("%s %q: %s", op, url, cause.message()), cause);
}

std::string HostPort(const std::string& host, const std::string& port) {
  // A colon marks an IPv6 literal, which needs brackets: "::1" with "443" gives "[::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool IsIPLiteral(const std::string& host) { return base::IpAddr::Parse(host).has_value(); }

}  // namespace

// ---- Header ----

void Header::Set(std::string_view name, std::string_view value) {
  // Removes every entry of that name, case-insensitively, then appends; the header therefore moves
  // to the end.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { entries_.emplace_back(std::string(name), std::string(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return base::EqualFoldASCII(e.first, name); });
}

// The first match wins. A missing header and an empty value both give "", and Has tells them
// apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (base::EqualFoldASCII(k, name)) return v;
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return base::EqualFoldASCII(e.first, name); });
}

base::Result<Request> NewRequest(std::string method, std::string url, std::optional<std::string> body) {
  if (method.empty()) method = "GET";
  // An empty method means GET. Any byte IsCTL flags, a space or an HTTP separator character makes
  // the method invalid.
  for (unsigned char c : method)
    if (IsCTL(c) || c == ' ' || c == '(' || c == ')' || c == ',' || c == '/' || c == ':' || c == ';' || c == '<' ||
        c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == '\\')
      return base::Errorf("net/http: invalid method %q", method);
  // The URL is only checked here; Do parses it again for each hop.
  auto parsed = ParseURL(url);
  if (!parsed) return parsed.error();
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// ---- transfer slots: one easy handle in one multi handle, kept for connection reuse ----

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::chrono::steady_clock::time_point last_used;
  // Pairs one easy handle with its own multi handle, so a single transfer can be driven with poll
  // and wakeup while the multi keeps its connection.
  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);  // one idle connection per slot
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct Client::Pool {
  base::Mutex mu;
  std::vector<std::shared_ptr<Slot>> idle GUARDED_BY(mu);
  size_t max_idle = 0;                     // set before the client is used
  std::chrono::seconds idle_timeout{90};  // set before the client is used

  // Takes the most recently returned slot. Slots idle for idle_timeout or longer are dropped,
  // closing their connections, and a new slot is made when none is fresh.
  std::shared_ptr<Slot> Take() {
    base::MutexLock lk(mu);
    auto now = std::chrono::steady_clock::now();
    while (!idle.empty()) {
      auto s = std::move(idle.back());
      idle.pop_back();
      if (now - s->last_used < idle_timeout) return s;
    }
    return std::make_shared<Slot>();
  }
  // A slot beyond max_idle is dropped, so a max_idle of 0 keeps nothing.
  void Put(std::shared_ptr<Slot> s) {
    s->last_used = std::chrono::steady_clock::now();
    base::MutexLock lk(mu);
    if (idle.size() < max_idle) idle.push_back(std::move(s));
  }
};

namespace {

// What one exchange (one request, one reply, no redirects) collects.
struct Exchange {
  const Request* req = nullptr;
  const Options* opts = nullptr;
  bool follow = false;  // a redirect reply will be followed: its head and body are not handed on

  Response resp;
  // True between a status line and its blank line; header lines outside a block are ignored.
  bool in_block = false;
  // Set by the first final head (not 1xx, or 101). Failure uses it to tell a body error from a
  // dial error.
  bool head_done = false;
  bool redirect = false;
  // The body stopped at max_body; OnData returned 0 for this reason.
  bool capped = false;
  base::Error callback_error;  // from on_head / on_data
  base::Error dial_error;      // from prepare_socket
  std::string dial_addr;       // address of the last socket opened
  // One byte beyond CURL_ERROR_SIZE, so the text curl writes always ends in a NUL.
  std::string errbuf = std::string(CURL_ERROR_SIZE + 1, '\0');
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new head, so an interim head is replaced. For "HTTP/1.1 404 Not Found",
  // status is "404 Not Found" and the code, built from up to three leading digits, is 404.
  if (line.substr(0, 5) == "HTTP/") {
    x->resp.header = Header();
    x->resp.content_length = -1;
    x->in_block = true;
    size_t sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    x->resp.status = std::string(status);
    x->resp.status_code = 0;
    for (size_t i = 0; i < status.size() && i < 3 && std::isdigit(static_cast<unsigned char>(status[i])); ++i)
      x->resp.status_code = x->resp.status_code * 10 + (status[i] - '0');
    return len;
  }
  if (!x->in_block) return len;
  if (line.empty()) {
    x->in_block = false;
    // Interim 1xx heads other than 101 end here; the next status line replaces them.
    if (x->resp.status_code >= 100 && x->resp.status_code < 200 && x->resp.status_code != 101) return len;
    x->head_done = true;
    int code = x->resp.status_code;
    // A redirect that will be followed is hidden from on_head, and OnData discards its body.
    x->redirect = x->follow && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                  x->resp.header.Has("Location");
    if (!x->redirect && x->req->on_head) {
      if (base::Error e = x->req->on_head(x->resp)) {
        x->callback_error = e;
        // Returning a count other than len makes curl abort; Failure then reports callback_error.
        return 0;
      }
    }
    return len;
  }
  size_t colon = line.find(':');
  // Lines without a colon are skipped.
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  x->resp.header.Add(name, value);
  if (base::EqualFoldASCII(name, "Content-Length")) {
    // Parsing with 63 bits keeps the value within int64_t. An unparseable value means unknown
    // (-1), and a repeated header takes the last value.
    auto v = base::ParseUint(value, 63);
    x->resp.content_length = v ? static_cast<int64_t>(*v) : -1;
  }
  return len;
}

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (x->redirect) return len;
  std::string_view chunk(data, len);
  // With on_data, the body is streamed to the caller and not stored, and max_body does not apply.
  if (x->req->on_data) {
    if (base::Error e = x->req->on_data(chunk)) {
      x->callback_error = e;
      return 0;
    }
    return len;
  }
  if (x->req->max_body) {
    // room is what still fits under the cap. With max_body 10, a stored body of 8 and a chunk of
    // 5, 2 bytes are kept, capped is set and 0 stops curl; Failure then reports no error.
    size_t room = x->req->max_body - std::min(x->req->max_body, x->resp.body.size());
    if (len > room) {
      x->resp.body.append(chunk.substr(0, room));
      x->capped = true;
      return 0;
    }
  }
  x->resp.body.append(chunk);
  return len;
}

// Gives "ip:port", bracketed for IPv6, for dial errors; other families give "".
std::string AddrText(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return base::IpAddr::V4(reinterpret_cast<const uint8_t*>(&in->sin_addr)).String() + ":" +
           std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return "[" + base::IpAddr::V6(reinterpret_cast<const uint8_t*>(&in6->sin6_addr)).String() +
           "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* x = static_cast<Exchange*>(user);
  (void)purpose;
  // Stored before the socket is opened, so the address is known even when opening fails.
  x->dial_addr = AddrText(&addr->addr);
  platform::SocketHandle fd = platform::OpenSocket(addr->family, addr->socktype, addr->protocol);
  if (fd == platform::kNoSocket) return CURL_SOCKET_BAD;
  if (x->opts->prepare_socket) {
    // A refusal from prepare_socket closes the socket and is kept in dial_error. The failed open
    // then surfaces as CURLE_COULDNT_CONNECT.
    if (base::Error e = x->opts->prepare_socket(fd)) {
      x->dial_error = e;
      platform::CloseSocket(fd);
      return CURL_SOCKET_BAD;
    }
  }
  return static_cast<curl_socket_t>(fd);
}

// The error of a transfer that ended before its reply's head arrived: `dial tcp ADDR: ...` for a
// connection that was not made, `tls: ...`, `read tcp LOCAL->REMOTE: ...`, "EOF" for a closed one.
base::Error DialOrTransportError(CURL* easy, CURLcode code, const Exchange& x, const ParsedURL& u) {
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  const char* ip = nullptr;
  long rport = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &rport);
  std::string remote = x.dial_addr;
  // Prefers curl's recorded peer address and falls back to the one OnOpenSocket saw.
  if (ip && *ip) remote = HostPort(ip, std::to_string(rport));
  // c_str stops at the first NUL, so the unused rest of the buffer is dropped.
  std::string detail = x.errbuf.c_str();
  if (detail.empty()) detail = curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return base::Errorf("dial tcp: lookup %s: no such host", u.hostname);
    case CURLE_COULDNT_CONNECT:
      if (x.dial_error) return base::Errorf("dial tcp %s: %w", remote, x.dial_error);
      if (os_errno) return base::Errorf("dial tcp %s: connect: %s", remote, platform::SocketErrorText(static_cast<int>(os_errno)));
      return base::Errorf("dial tcp %s: %s", remote, LowerFirst(detail));
    case CURLE_OPERATION_TIMEDOUT:
      // With no address known, the URL's host and port are named instead.
      return base::Errorf("dial tcp %s: i/o timeout", remote.empty() ? HostPort(u.hostname, u.port) : remote);
    case CURLE_PEER_FAILED_VERIFICATION:
      return base::Errorf("tls: failed to verify certificate: %s", detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return base::Errorf("tls: %s", detail);
    case CURLE_GOT_NOTHING:
      return base::Error("EOF");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno) {
        const char* lip = nullptr;
        long lport = 0;
        curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &lip);
        curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &lport);
        return base::Errorf("%s tcp %s->%s: %s: %s", code == CURLE_SEND_ERROR ? "write" : "read",
                            HostPort(lip ? lip : "", std::to_string(lport)), remote,
                            code == CURLE_SEND_ERROR ? "write" : "read", platform::SocketErrorText(static_cast<int>(os_errno)));
      }
      return base::Error("EOF");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return base::Errorf("net/http: HTTP/1.x transport connection broken: malformed HTTP response: %s", detail);
    default:
      return base::Error(LowerFirst(detail));
  }
}

// The error of a body that broke off after the head had arrived.
base::Error BodyError(CURLcode code, const Exchange& x) {
  std::string detail = x.errbuf.c_str();
  if (detail.empty()) detail = curl_easy_strerror(code);
  // A body shorter than announced reads as "unexpected EOF"; other failures use curl's text.
  if (code == CURLE_PARTIAL_FILE) return base::Error("unexpected EOF");
  if (code == CURLE_RECV_ERROR) return base::Errorf("read: %s", LowerFirst(detail));
  return base::Error(LowerFirst(detail));
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void Append(Slist& list, const std::string& line) {
  // curl_slist_append returns the list head, or null and leaves the list unchanged on failure.
  // Release, then reset, keeps one owner without freeing the list twice.
  curl_slist* l = curl_slist_append(list.get(), line.c_str());
  if (l) {
    (void)list.release();
    list.reset(l);
  }
}

// ---- the steps of one exchange ----

// The address checked for a transfer: http or https, a host, and the scheme's port when none is given.
base::Result<ParsedURL> Target(const std::string& url) {
  auto parsed = ParseURL(url);
  if (!parsed) return parsed.error();
  ParsedURL u = std::move(*parsed);
  if (u.scheme != "http" && u.scheme != "https") return base::Errorf("unsupported protocol scheme %q", u.scheme);
  if (u.hostname.empty()) return base::Error("http: no Host in request URL");
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  return u;
}

// The error of a request stopped by its context: the caller's own error when the caller's context
// ended, else "context deadline exceeded" with the phase the client's timeout cut short.
base::Error Interrupted(const base::Context& parent, bool head_done) {
  // The caller's own error wins whenever its context has ended, since the child timeout ends with
  // it.
  if (parent.Done()) return parent.Err();
  return base::Error::Wrapping(head_done ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                                         : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                               base::errors::DeadlineExceeded());
}

// The curl resolve entries pinning the host to what Options::resolve answers; empty when the
// client resolves names itself or the host is an address.
base::Result<Slist> ResolveList(const base::Context& ctx, const base::Context& parent, const Options& opts,
                                const ParsedURL& u) {
  Slist list;
  // No resolver, or a host that is already an IP literal, leaves an empty list, and curl resolves
  // as usual.
  if (!opts.resolve || IsIPLiteral(u.hostname)) return list;
  auto addrs = opts.resolve(ctx, u.hostname);
  if (!addrs) {
    // A lookup that failed because the context ended is reported as that interruption, not as a
    // lookup error.
    if (ctx.Done()) return Interrupted(parent, false);
    return base::Errorf("dial tcp: lookup %s: %w", u.hostname, addrs.error());
  }
  if (addrs->empty()) return base::Errorf("dial tcp: lookup %s: no such host", u.hostname);
  std::string entry = u.hostname + ":" + u.port + ":";
  for (size_t i = 0; i < addrs->size(); ++i) {
    if (i) entry += ',';
    const std::string& a = (*addrs)[i];
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  Append(list, "-" + u.hostname + ":" + u.port);
  Append(list, entry);
  return list;
}

// The request's header lines, and empty ones that keep curl from adding its own defaults.
Slist HeaderList(const Header& header) {
  Slist list;
  // An empty value is written "Name;", curl's form for sending an empty header, because "Name:"
  // would remove it.
  for (const auto& [name, value] : header.entries()) Append(list, value.empty() ? name + ";" : name + ": " + value);
  // "Name:" with no value removes a header curl would otherwise add by default.
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!header.Has(name)) Append(list, std::string(name) + ":");
  return list;
}

// Everything but the method: address, callbacks into `x`, connection settings. `wire`,
// `resolve_list` and `headers` must outlive the transfer.
void SetUpTransfer(CURL* e, Exchange& x, const Options& opts, const std::string& wire, const Slist& resolve_list,
                   const Slist& headers) {
  // curl_easy_reset clears every option left by the slot's previous request but keeps the handle's
  // connection and caches.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, wire.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An empty proxy string turns off proxies, including any taken from environment variables.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Client::Do follows redirects, so curl must hand every redirect reply back.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf.data());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  if (opts.tcp_keepalive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.tcp_keepalive.count()));
  }
  // A cached connection idle longer than idle_conn_timeout seconds is not reused.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_conn_timeout.count()));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
  if (opts.ipv4_only) curl_easy_setopt(e, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  if (!opts.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_list.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
}

void SetMethodAndBody(CURL* e, const std::string& method, const Request& req) {
  // A GET with a body falls through to the last branch and is sent as a custom GET with
  // POSTFIELDS.
  if (method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body) {
      // The size is given explicitly, so bytes after a NUL are sent too. curl does not copy the
      // data, so req must outlive the transfer.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    }
    // POSTFIELDS makes curl send POST. Any other method, or a POST with no body, is named
    // explicitly.
    if (method != "POST" || !req.body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

struct Outcome {
  CURLcode result = CURLE_OK;
  bool aborted = false;  // the context ended first
};

// Runs the slot's transfer until it finishes or `ctx` ends, then detaches the per-request lists.
Outcome Perform(const std::shared_ptr<Slot>& slot_ptr, const base::Context& ctx, Exchange& x) {
  Slot& slot = *slot_ptr;
  Outcome out;
  curl_multi_add_handle(slot.multi, slot.easy);
  {
    // Ending the context wakes the poll at once instead of after up to a second. The registration
    // ends with this scope, before the handle is removed.
    auto reg = ctx.OnDone([slot_ptr] { curl_multi_wakeup(slot_ptr->multi); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot.multi, &running);
      int queued = 0;
      bool finished = false;
      // Drains every queued message; only CURLMSG_DONE ends the loop.
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          out.result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      // A multi-handle error is reported as CURLE_FAILED_INIT with its text in errbuf, so Failure
      // treats it as a transport error.
      if (mc != CURLM_OK) {
        out.result = CURLE_FAILED_INIT;
        std::snprintf(x.errbuf.data(), x.errbuf.size(), "%s", curl_multi_strerror(mc));
        break;
      }
      if (ctx.Done()) {
        out.aborted = true;
        break;
      }
      // Waits up to 1000 ms for socket activity or a wakeup.
      curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(slot.multi, slot.easy);
  // Detaches this hop's lists and error buffer, so the pooled handle keeps no pointer into freed
  // memory.
  curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(slot.easy, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(slot.easy, CURLOPT_ERRORBUFFER, nullptr);
  return out;
}

// What went wrong with a finished transfer, as the errors above; none when it completed (or
// stopped at the body cap).
base::Error Failure(CURL* e, const Outcome& outcome, const Exchange& x, const ParsedURL& u, const base::Context& parent) {
  // An aborted transfer is reported before anything else; head_done picks which phase the timeout
  // cut short.
  if (outcome.aborted) return Interrupted(parent, x.head_done);
  if (outcome.result == CURLE_OK) return {};
  // A write error caused only by the body cap is no error; the body kept so far is returned.
  if (x.capped && outcome.result == CURLE_WRITE_ERROR) return {};  // the cap was reached: the rest is ignored
  if (x.callback_error) return x.callback_error;
  if (x.head_done) return BodyError(outcome.result, x);
  return DialOrTransportError(e, outcome.result, x, u);
}

// Points `req` at the redirect target of `resp`; 301, 302 and 303 turn methods other than GET and
// HEAD into a bodiless GET, 307 and 308 keep the method and the body.
base::Error FollowRedirect(const Response& resp, Request& req, std::string& method) {
  std::string location = resp.header.Get("Location");
  // A relative Location is resolved against the current URL.
  auto next = ResolveReference(req.url, location);
  if (!next) return base::Errorf("failed to parse Location header %q", location);
  int code = resp.status_code;
  if ((code == 301 || code == 302 || code == 303) && method != "GET" && method != "HEAD") {
    method = "GET";
    req.body.reset();
    // The body headers go with the body, so the GET does not announce content it lacks.
    req.header.Del("Content-Type");
    req.header.Del("Content-Length");
  }
  req.url = std::move(*next);
  req.method = method;
  return {};
}

}  // namespace

// ---- Client ----


Client::Client(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  GlobalInit();
  // The pool copies its limits here, before any request can use it.
  pool_->max_idle = options_.max_idle_conns;
  pool_->idle_timeout = options_.idle_conn_timeout;
}

Client::~Client() = default;

void Client::CloseIdleConnections() const {
  // Swaps the idle slots out under the lock and destroys them after it is released; slots in use
  // are untouched.
  std::vector<std::shared_ptr<Slot>> idle;
  {
    base::MutexLock lk(pool_->mu);
    idle.swap(pool_->idle);
  }
}

base::Result<Response> Client::Get(const base::Context& ctx, std::string url) const {
  auto req = NewRequest("GET", std::move(url));
  if (!req) return req.error();
  return Do(ctx, *req);
}

base::Result<Response> Client::Do(const base::Context& parent, const Request& request) const {
  // The client's own limit is a child context; telling it from the caller's tells the texts apart.
  base::Context ctx = parent;
  std::function<void()> cancel_timeout;
  if (options_.timeout.count() > 0) {
    auto [c, cancel] = base::Context::WithTimeout(parent, options_.timeout);
    ctx = c;
    cancel_timeout = cancel;
  }
  struct CancelOnExit {
    std::function<void()>& fn;
    ~CancelOnExit() {
      if (fn) fn();
    }
  } cancel_on_exit{cancel_timeout};

  // Works on a copy, because redirects rewrite its URL, method, body and headers.
  Request req = request;
  std::string method = req.method.empty() ? "GET" : req.method;
  for (int hop = 0;; ++hop) {
    auto target = Target(req.url);
    if (!target) return URLError(method, req.url, target.error());
    const ParsedURL& u = *target;
    if (ctx.Done()) return URLError(method, req.url, Interrupted(parent, false));
    auto resolve_list = ResolveList(ctx, parent, options_, u);
    if (!resolve_list) return URLError(method, req.url, resolve_list.error());

    Exchange x;
    x.req = &req;
    x.opts = &options_;
    // A max_redirects of 0 or less returns redirect replies as they are.
    x.follow = options_.max_redirects > 0;
    auto slot = pool_->Take();
    std::string wire = WireURL(req.url);
    Slist headers = HeaderList(req.header);
    // wire, resolve_list and headers live until the end of this iteration, past Perform, as
    // SetUpTransfer requires.
    SetUpTransfer(slot->easy, x, options_, wire, *resolve_list, headers);
    SetMethodAndBody(slot->easy, method, req);
    Outcome outcome = Perform(slot, ctx, x);
    base::Error failure = Failure(slot->easy, outcome, x, u, parent);
    // A slot whose transfer broke off keeps no half-read connection: curl closes it on removal.
    pool_->Put(std::move(slot));

    // Without a head there is no response; even a transfer curl finished without error then
    // becomes "EOF".
    if (!x.head_done) {
      if (!failure) failure = base::Error("EOF");
      return URLError(method, req.url, failure);
    }
    x.resp.url = req.url;
    if (x.redirect && !failure) {
      // hop counts from 0, so with max_redirects 3 two redirects are followed and a third redirect
      // reply fails.
      if (hop + 1 >= options_.max_redirects)
        return URLError(method, req.url, base::Errorf("stopped after %d redirects", options_.max_redirects));
      if (base::Error e = FollowRedirect(x.resp, req, method)) return URLError(method, req.url, e);
      continue;
    }
    // A body that broke off after the head still returns the response, with the error kept in
    // body_error.
    x.resp.body_error = failure;
    return std::move(x.resp);
  }
}

std::shared_ptr<Client> DefaultClient() {
  // Created on first use with default options and shared for the life of the process; static
  // initialisation runs once even across threads.
  static auto client = std::make_shared<Client>(Options{});
  return client;
}

}  // namespace http
