/*
 * Serves the bound object, the page's events and its files over HTTP on a loopback address,
 * guarded by a shared token. Listen installs the routes, binds the socket and records the bridge's
 * own Host and Origin; Serve then runs the accept loop on its own thread until Stop. Every request
 * first passes the pre-routing handler, which checks Host, Origin, the token for calls and the
 * body rules before any body is read. Publish and the event-stream providers share one mutex:
 * Publish appends a frame to each open stream's queue and wakes them, and each provider drains its
 * queue into its chunked response.
 */
#include "shell/loopback_bridge.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "platform/environment.h"
#include "shell/linux_listen.h"
#include "platform/random.h"

namespace shell {

namespace {

// Per-stream cap: once a stream's queue holds this many frames, Publish drops the oldest, so a
// stalled reader costs bounded memory and loses only its oldest events.
constexpr size_t kMaxQueuedEvents = 1024;
// A closed event stream is noticed at the second write after its client went: keep-alives come
// often enough that a reloaded page's old stream soon frees its place.
constexpr auto kEventKeepAlive = std::chrono::seconds(5);
// Each connection holds a worker while it is open; event streams hold theirs for their whole life.
// At most kMaxEventStreams of them, so calls always find workers.
constexpr int kWorkers = 64;
constexpr size_t kMaxEventStreams = 16;
// A call's body is a method name and its arguments: nothing a call needs comes near this.
constexpr size_t kMaxBody = 1 << 20;
// Pending connections the kernel holds before the accept loop takes them: a page's bursts of
// calls never overflow it (the kernel caps it at net.core.somaxconn).
constexpr int kListenBacklog = 1024;
// Connections stay open between calls (a page polls every few seconds) and serve any number of them.
constexpr int kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 1000000;

// Compares the token without stopping at the first differing byte: each byte pair is XORed and
// ORed into diff, which stays 0 only when all pairs match. Different lengths answer false at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Builds {"error": text}, the body of every refusal and failed call.
std::string ErrorBody(std::string_view text) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
  return w.Take();
}

// Places the handler's JSON text as the raw result value; an empty result becomes null, so ""
// gives {"result":null}.
std::string ResultBody(std::string_view result_json) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("result");
  w.Raw(result_json.empty() ? std::string_view("null") : result_json);
  w.EndObject();
  return w.Take();
}

}  // namespace

base::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Errorf("bridge address %q: want 127.0.0.1:PORT", text);
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
    return base::Errorf("bridge address %q: only a 127.x.x.x loopback address is allowed", text);
  auto port = base::ParseUint(port_text, 16);
  if (!port) return base::Errorf("bridge address %q: invalid port", text);
  return ListenAddress{host, static_cast<int>(*port)};
}

// Accepts only an object whose method is a non-empty string; args may be absent or null, giving
// [], or else must be an array, so {"method":"Ping"} decodes to Ping with no arguments. Other keys
// are ignored.
base::Result<CallRequest> DecodeCall(std::string_view body) {
  auto dom = base::json::Parse(body);
  if (!dom) return base::Errorf("invalid call: %s", dom.error().message());
  if (!dom->is_object()) return base::Errorf("invalid call: want an object with method and args");
  auto m = dom->find("method");
  if (m == dom->end() || !m->is_string() || m->get_ref<const std::string&>().empty())
    return base::Errorf("invalid call: method must be a non-empty string");
  CallRequest out{m->get_ref<const std::string&>(), base::json::Dom::array()};
  if (auto a = dom->find("args"); a != dom->end() && !a->is_null()) {
    if (!a->is_array()) return base::Errorf("invalid call: args must be an array");
    out.args = *a;
  }
  return out;
}

// A non-empty BRENVO_BRIDGE_TOKEN wins; otherwise 16 random bytes become 32 lowercase hex digits,
// high nibble first, so a byte 0xA7 gives "a7".
base::Result<std::string> BridgeToken() {
  if (auto t = platform::EnvValue("BRENVO_BRIDGE_TOKEN"); t && !t->empty()) return *t;
  uint8_t bytes[16];
  if (base::Error err = platform::RandomBytes(bytes)) return base::Errorf("bridge token: %w", err);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// State shared by the server's worker threads. Handler, assets and token are set before serving;
// mu guards stopping, streams and every stream's queue, and cv wakes the event providers on a new
// frame or on stop.
struct LoopbackBridge::Impl {
  CallHandler call;
  FileTree assets;
  std::string token;
  ListenAddress addr;
  std::string own_host;    // HOST:PORT, the only Host accepted
  std::string own_origin;  // http://HOST:PORT

  httplib::Server server;
  std::thread serving;
  // Set by the socket-options callback during bind; Listen uses it to widen the accept queue.
  int listen_fd = -1;

  // Event streams.
  struct Stream {
    // Frames waiting for one stream's client: appended by Publish, drained by that stream's
    // provider.
    std::deque<std::string> queue;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // Held by shared pointer, because the provider and release callbacks capture each stream and
  // must keep it alive after it leaves the list.
  std::list<std::shared_ptr<Stream>> streams;

  // Needs the "Bearer " prefix followed by at least one character. "Bearer " alone, any other
  // scheme or a missing header is refused without comparing.
  bool Authorized(const httplib::Request& req) const {
    std::string auth = req.get_header_value("Authorization");
    static constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0)
      return ConstantTimeEqual(std::string_view(auth).substr(kBearer.size()), token);
    return false;
  }

  void Routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    // Headers and body go out as separate writes; without this each answer waits for a delayed ACK.
    server.set_tcp_nodelay(true);
    // Caps call bodies at kMaxBody; a larger announced length is answered with 413.
    server.set_payload_max_length(kMaxBody);
    // Runs on the listening socket before bind: it sets address reuse and keeps the descriptor for
    // SetListenBacklog.
    server.set_socket_options([this](int fd) {
      PrepareListenSocket(fd);
      listen_fd = fd;
    });

    // Runs on the request line and headers alone: a body is read only for a call that carries the
    // token, so nobody without it makes the program read (or hold) more than a header.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Every refusal closes the connection, so a body that was never read is not left on a
      // connection that would be reused.
      auto refuse = [&](int status, std::string_view text) {
        res.status = status;
        res.set_header("Connection", "close");
        res.set_header("Cache-Control", "no-store");
        if (status == 401) res.set_header("WWW-Authenticate", "Bearer");
        res.set_content(ErrorBody(text), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      };
      bool host_ok = req.has_header("Host") && req.get_header_value("Host") == own_host;
      bool origin_ok = !req.has_header("Origin") || req.get_header_value("Origin") == own_origin;
      if (!host_ok || !origin_ok) return refuse(403, "forbidden host or origin");
      const std::string length = req.get_header_value("Content-Length");
      // A Content-Length of "0" counts as no body; any Transfer-Encoding counts as one.
      const bool has_body = req.has_header("Transfer-Encoding") || (!length.empty() && length != "0");
      // Host and Origin are checked first, then the token, then the length rule, so a call without
      // the token is answered 401 whatever its body.
      if (req.method == "POST" && req.path == "/call") {
        if (!Authorized(req)) return refuse(401, "unauthorized");
        // A body of announced length only, so that the 1 MiB limit applies before it is read.
        if (req.has_header("Transfer-Encoding")) return refuse(411, "length required");
        return httplib::Server::HandlerResponse::Unhandled;
      }
      // Any other POST is refused before its body is read; the remaining requests reach the GET
      // routes only when they carry no body.
      if (req.method == "POST") return refuse(404, "not found");
      if (has_body) return refuse(400, "unexpected body");
      return httplib::Server::HandlerResponse::Unhandled;
    });

    // Catches what escapes a handler, including non-std exceptions that HandleCall lets through,
    // and answers 500 with the exception's text or "unknown failure".
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unknown failure";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      res.status = 500;
      res.set_content(ErrorBody("internal error: " + what), "application/json");
    });

    // /events is registered before the catch-all file route, so the stream is not looked up as a
    // file.
    server.Post("/call", [this](const httplib::Request& req, httplib::Response& res) { HandleCall(req, res); });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { HandleEvents(req, res); });
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { HandleFile(req, res); });
  }

  // Only authorized calls get here (the pre-routing handler refuses the rest unread).
  void HandleCall(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto request = DecodeCall(req.body);
    if (!request) {
      res.status = 400;
      res.set_content(ErrorBody(request.error().message()), "application/json");
      return;
    }
    // This default error stands when no handler is set, as after Stop clears it. A std::exception
    // from the handler becomes an error body answered with 200, like any handler error.
    base::Result<std::string> result = base::Errorf("no call handler");
    if (call) {
      try {
        result = call(request->method, request->args);
      } catch (const std::exception& e) {
        result = base::Errorf("internal error: %s", e.what());
      }
    }
    res.status = 200;
    res.set_content(result ? ResultBody(*result) : ErrorBody(result.error().message()), "application/json");
  }

  void HandleEvents(const httplib::Request& req, httplib::Response& res) {
    // The token may come as a query parameter, since a browser's EventSource cannot set headers;
    // when the parameter is present, the Authorization header is not consulted.
    bool ok = req.has_param("token") ? ConstantTimeEqual(req.get_param_value("token"), token) : Authorized(req);
    if (!ok) {
      res.status = 401;
      res.set_content(ErrorBody("unauthorized"), "application/json");
      return;
    }
    auto stream = std::make_shared<Stream>();
    {
      std::lock_guard lk(mu);
      // Checked and registered under the same lock that Stop takes to set stopping, so no stream
      // joins after Stop has woken the others, and concurrent requests cannot push past the cap of
      // 16.
      if (stopping || streams.size() >= kMaxEventStreams) {
        res.status = 503;
        res.set_content(ErrorBody(stopping ? "stopping" : "too many event streams"), "application/json");
        return;
      }
      // An SSE comment queued first, so the provider's first call writes at once instead of
      // waiting for an event or the keep-alive.
      stream->queue.push_back(": stream open\n\n");
      streams.push_back(stream);
    }
    res.set_header("Cache-Control", "no-store");
    // Asks a buffering reverse proxy to pass each chunk on immediately.
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](size_t, httplib::DataSink& sink) {
          std::string batch;
          {
            std::unique_lock lk(mu);
            // Waits at most kEventKeepAlive. A timeout with an empty queue sends a keep-alive
            // comment, and a failing write is how a departed client is noticed.
            cv.wait_for(lk, kEventKeepAlive, [&] { return stopping || !stream->queue.empty(); });
            if (stopping) {
              lk.unlock();
              sink.done();
              return true;
            }
            // Drains every queued frame into one write, so a burst of events costs one chunk.
            while (!stream->queue.empty()) {
              batch += stream->queue.front();
              stream->queue.pop_front();
            }
          }
          if (batch.empty()) batch = ": keep-alive\n\n";
          // False ends the stream; the release callback then removes it from streams, freeing a
          // place among the 16.
          return sink.is_writable() && sink.write(batch.data(), batch.size());
        },
        [this, stream](bool) {
          std::lock_guard lk(mu);
          streams.remove(stream);
        });
  }

  void HandleFile(const httplib::Request& req, httplib::Response& res) {
    // Drops the leading slash; an empty path or one ending in a slash gets index.html, so "/"
    // opens index.html and "/docs/" opens docs/index.html.
    std::string path = req.path.substr(1);
    if (path.empty() || path.back() == '/') path += "index.html";
    auto data = assets.Open(path);
    if (!data) {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_content(data->data(), data->size(), std::string(ContentTypeFor(path)));
  }
};

// Only stores the parts; Listen installs the routes and binds the socket.
LoopbackBridge::LoopbackBridge(CallHandler call, FileTree assets, std::string token) : impl_(std::make_unique<Impl>()) {
  impl_->call = std::move(call);
  impl_->assets = std::move(assets);
  impl_->token = std::move(token);
}

// Stop joins the serving thread here, before Impl is freed.
LoopbackBridge::~LoopbackBridge() { Stop(); }

base::Error LoopbackBridge::Listen(const ListenAddress& addr) {
  Impl& d = *impl_;
  d.Routes();
  int port = addr.port;
  if (port == 0) {
    port = d.server.bind_to_any_port(addr.host);
    if (port <= 0) return base::Errorf("bridge: cannot listen on %s", addr.host);
  } else if (!d.server.bind_to_port(addr.host, port)) {
    return base::Errorf("bridge: cannot listen on %s:%d", addr.host, port);
  }
  // The socket-options callback never ran, so there is no descriptor to adjust.
  if (d.listen_fd < 0) return base::Errorf("bridge: cannot listen on %s:%d: no socket", addr.host, port);
  // Calls listen again on the bound socket to raise the queue to kListenBacklog.
  if (base::Error err = SetListenBacklog(d.listen_fd, kListenBacklog)) return base::Errorf("bridge: %w", err);
  d.addr = ListenAddress{addr.host, port};
  d.own_host = addr.host + ":" + std::to_string(port);
  d.own_origin = "http://" + d.own_host;
  return {};
}

void LoopbackBridge::Serve() {
  Impl& d = *impl_;
  if (d.serving.joinable()) return;
  // The thread captures Impl by reference; Stop joins it before Impl can be freed.
  d.serving = std::thread([&d] { d.server.listen_after_bind(); });
  // Stop must not race the start of the accept loop.
  for (int i = 0; i < 5000 && !d.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

base::Error LoopbackBridge::Start(const ListenAddress& addr) {
  if (base::Error err = Listen(addr)) return err;
  Serve();
  return {};
}

// Sets stopping under mu first, so waiting providers wake and end their streams and no new stream
// registers; then it stops the server, joins its thread and drops the handler.
void LoopbackBridge::Stop() {
  Impl& d = *impl_;
  {
    std::lock_guard lk(d.mu);
    d.stopping = true;
  }
  d.cv.notify_all();
  d.server.stop();
  if (d.serving.joinable()) d.serving.join();
  // No call arrives any more; the handler (and what it holds) is let go.
  d.call = nullptr;
}

int LoopbackBridge::port() const { return impl_->addr.port; }

std::string LoopbackBridge::PageAddress() const { return impl_->own_origin + "/?token=" + impl_->token + "#/"; }

// Builds one frame, "data: " plus {"event":...,"args":...} and a blank line, and appends a copy to
// every open stream; an empty args_json becomes []. Streams opened later never see it.
void LoopbackBridge::Publish(std::string_view event, std::string_view args_json) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("event");
  w.String(event);
  w.Key("args");
  w.Raw(args_json.empty() ? std::string_view("[]") : args_json);
  w.EndObject();
  std::string frame = "data: " + w.Take() + "\n\n";
  {
    std::lock_guard lk(impl_->mu);
    for (auto& s : impl_->streams) {
      // A full queue drops its oldest frame before taking the new one.
      if (s->queue.size() >= kMaxQueuedEvents) s->queue.pop_front();
      s->queue.push_back(frame);
    }
  }
  // Notified after the lock is released, so woken providers can take mu at once.
  impl_->cv.notify_all();
}

}  // namespace shell
