/*
 * Exercises LoopbackBridge end to end over real loopback sockets. A fixture starts the bridge on
 * an OS-chosen port with token "tok", a small embedded file tree and a handler that echoes, throws
 * or fails, counting every call that reaches it. The tests cover listen-address parsing and the
 * token source, then /call answers and their refusal by token, Host and Origin. They also cover
 * static file serving, the /events stream, Stop, limits on request bodies and the cap on open
 * event streams. Raw sockets send requests byte by byte to show what the bridge answers before it
 * reads a body.
 */
#include "shell/loopback_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/format.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

// Only 127.x.y.z addresses with an explicit decimal port from 0 to 65535 are accepted; hostnames,
// other addresses and missing, empty, out-of-range or trailing-junk ports are refused.
TEST(ListenAddress, OnlyLoopbackWithAPort) {
  struct Row {
    const char* text;
    bool ok;
    int port;
  };
  for (const Row& r : {Row{"127.0.0.1:8765", true, 8765}, Row{"127.0.0.1:0", true, 0}, Row{"127.1.2.3:1", true, 1},
                       Row{"0.0.0.0:8765", false, 0}, Row{"192.168.1.2:80", false, 0}, Row{"localhost:80", false, 0},
                       Row{"127.0.0.1", false, 0}, Row{"127.0.0.1:", false, 0}, Row{"127.0.0.1:65536", false, 0},
                       Row{"127.0.0.1:-1", false, 0}, Row{"127.0.0.1:80x", false, 0}, Row{"", false, 0}}) {
    SCOPED_TRACE(r.text);
    auto a = ParseListenAddress(r.text);
    // ASSERT, so a failed parse never reaches a->port.
    ASSERT_EQ(a.ok(), r.ok);
    if (r.ok) {
      EXPECT_EQ(a->port, r.port);
    }
  }
}

// A non-empty variable is used verbatim. An empty one counts as unset and yields a fresh random
// 32-character token, so two calls differ. The variable is removed afterwards so it does not leak
// into other tests.
TEST(BridgeToken, FromTheEnvironmentElseRandom) {
  ::setenv("BRENVO_BRIDGE_TOKEN", "fixed", 1);
  EXPECT_EQ(BridgeToken().value_or(""), "fixed");
  ::setenv("BRENVO_BRIDGE_TOKEN", "", 1);
  std::string a = BridgeToken().value_or(""), b = BridgeToken().value_or("");
  ::unsetenv("BRENVO_BRIDGE_TOKEN");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// The bodies are char arrays; sizeof minus 1 drops the literal's terminating NUL.
const unsigned char kIndex[] = "<!doctype html><title>page</title>";
const unsigned char kScript[] = "console.log(1)";
const EmbeddedFile kFiles[] = {
    {"index.html", kIndex, sizeof kIndex - 1},
    {"assets/index-1a2b.js", kScript, sizeof kScript - 1},
};

class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    // Echo answers its args as JSON text, Throw checks how an exception is reported, and any other
    // method returns an error result.
    bridge_ = std::make_unique<LoopbackBridge>(
        [this](std::string_view method, const base::json::Dom& args) -> base::Result<std::string> {
          ++calls_;
          if (method == "Echo") return args.dump();
          if (method == "Throw") throw std::runtime_error("boom");
          return base::Errorf("unknown operation %q", method);
        },
        FileTree(kFiles), "tok");
    // Start answers a falsy value on success. Port 0 lets the OS choose, and port() then gives the
    // bound port.
    ASSERT_FALSE(bridge_->Start(ListenAddress{"127.0.0.1", 0}));
    port_ = bridge_->port();
    ASSERT_GT(port_, 0);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Result Post(const std::string& body) {
    // Every fixture call carries the bridge's token as a Bearer credential.
    return Client().Post("/call", {{"Authorization", "Bearer tok"}}, body, "application/json");
  }

  std::unique_ptr<LoopbackBridge> bridge_;
  int port_ = 0;
  std::atomic<int> calls_{0};
};

TEST_F(Bridge, PageAddressCarriesTheToken) {
  // The token travels in the query string, followed by the "#/" fragment.
  EXPECT_EQ(bridge_->PageAddress(), "http://127.0.0.1:" + std::to_string(port_) + "/?token=tok#/");
}

TEST_F(Bridge, CallsAnswerResultOrError) {
  struct Row {
    const char* body;
    int status;
    const char* answer;
  };
  for (const Row& r : {
           // Absent or null args become []. Handler errors and exceptions still answer 200 with an
           // "error" field, while malformed requests answer 400 and never reach the handler.
           Row{R"({"method":"Echo","args":["a",1,null]})", 200, R"({"result":["a",1,null]})"},
           Row{R"({"method":"Echo"})", 200, R"({"result":[]})"},
           Row{R"({"method":"Echo","args":null})", 200, R"({"result":[]})"},
           Row{R"({"method":"Missing","args":[]})", 200, R"({"error":"unknown operation \"Missing\""})"},
           Row{R"({"method":"Throw","args":[]})", 200, R"({"error":"internal error: boom"})"},
           Row{R"({"method":"Echo","args":{}})", 400, R"({"error":"invalid call: args must be an array"})"},
           Row{R"({"args":[]})", 400, R"({"error":"invalid call: method must be a non-empty string"})"},
           Row{R"(["Echo"])", 400, R"({"error":"invalid call: want an object with method and args"})"},
           Row{R"({"method":)", 400, R"({"error":"invalid call: unexpected end of JSON input"})"},
       }) {
    SCOPED_TRACE(r.body);
    auto res = Post(r.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status);
    EXPECT_EQ(res->body, r.answer);
  }
}

TEST_F(Bridge, RefusesWithoutTokenOrFromAnotherHostOrOrigin) {
  std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Row {
    httplib::Headers headers;
    int status;
  };
  for (const Row& r : {
           // A missing, wrong, empty or non-Bearer token gives 401. A Host other than the exact
           // ip:port, even localhost, gives 403, as does Origin "null" or a look-alike with a
           // suffix. Only the exact own origin passes.
           Row{{}, 401},
           Row{{{"Authorization", "Bearer tok2"}}, 401},
           Row{{{"Authorization", "Bearer "}}, 401},
           Row{{{"Authorization", "Basic tok"}}, 401},
           Row{{{"Authorization", "Bearer tok"}, {"Host", "localhost:" + std::to_string(port_)}}, 403},
           Row{{{"Authorization", "Bearer tok"}, {"Host", "rebind.example"}}, 403},
           Row{{{"Authorization", "Bearer tok"}, {"Origin", "null"}}, 403},
           Row{{{"Authorization", "Bearer tok"}, {"Origin", "http://" + own + ".evil"}}, 403},
           Row{{{"Authorization", "Bearer tok"}, {"Origin", "http://" + own}}, 200},
       }) {
    auto res = Client().Post("/call", r.headers, R"({"method":"Echo"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status) << testing::PrintToString(r.headers);
  }
  EXPECT_EQ(calls_, 1);  // only the last one reached the handler
}

TEST_F(Bridge, ServesThePageWithoutTheToken) {
  auto c = Client();
  // Static files need no Authorization header.
  auto index = c.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, reinterpret_cast<const char*>(kIndex));
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->get_header_value("Referrer-Policy"), "no-referrer");

  auto script = c.Get("/assets/index-1a2b.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  // Unknown assets, /call by GET, path traversal and a bare directory all answer 404.
  for (const char* missing : {"/assets/other.js", "/call", "/../index.html", "/assets/"}) {
    auto r = c.Get(missing);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << missing;
  }
  // The Host check applies to the page too.
  auto foreign = c.Get("/", {{"Host", "evil.example:" + std::to_string(port_)}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

// Reads the event stream on a thread until `want` data lines have arrived.
struct EventReader {
  EventReader(int port, const std::string& path, size_t want) {
    // The callback stops the download once `want` "data: " occurrences are in the accumulated
    // text. ": stream open" marks that the bridge has registered the stream.
    thread = std::thread([=, this] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(20, 0);
      auto res = c.Get(path, [&](const char* data, size_t n) {
        std::lock_guard lk(mu);
        text.append(data, n);
        if (text.find(": stream open") != std::string::npos) open = true;
        size_t lines = 0;
        for (size_t p = text.find("data: "); p != std::string::npos; p = text.find("data: ", p + 1)) ++lines;
        return lines < want;
      });
      if (res) status = res->status;
      // Set whether the request succeeded or not, so waiters never hang on a failed connection.
      done = true;
    });
  }
  // Joins, so the reader must end by itself: after `want` data lines, at the 20-second read
  // timeout or when the bridge closes the stream.
  ~EventReader() { thread.join(); }
  bool WaitOpen() {
    // Waits about 5 seconds at most (1000 × 5 ms) and stops early once the request has ended.
    for (int i = 0; i < 1000 && !open && !done; ++i) std::this_thread::sleep_for(5ms);
    return open;
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
  std::atomic<bool> open{false}, done{false};
  std::atomic<int> status{0};
  std::thread thread;
};

TEST_F(Bridge, EventsArriveAsOneDataLineEach) {
  EventReader reader(port_, "/events?token=tok", 2);
  ASSERT_TRUE(reader.WaitOpen());
  bridge_->Publish("update_progress", R"(["download",30])");
  bridge_->Publish("awg_config_refreshed", "[]");
  // Waits until both events have arrived. An empty thread replaces the joined one, because the
  // destructor's join would throw on a thread that is not joinable.
  reader.thread.join();
  reader.thread = std::thread([] {});
  // Each event is one "data:" line holding {"event", "args"}, with args inserted as given,
  // followed by a blank line.
  EXPECT_THAT(reader.Text(), testing::HasSubstr("data: {\"event\":\"update_progress\",\"args\":[\"download\",30]}\n\n"
                                                "data: {\"event\":\"awg_config_refreshed\",\"args\":[]}\n\n"));
}

TEST_F(Bridge, EventsNeedTheToken) {
  // Streams take the token from the query string; a wrong or absent one gives 401.
  auto r = Client().Get("/events?token=wrong");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  auto none = Client().Get("/events");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
}

TEST_F(Bridge, StopEndsOpenEventStreams) {
  EventReader reader(port_, "/events?token=tok", 1);
  ASSERT_TRUE(reader.WaitOpen());
  auto start = std::chrono::steady_clock::now();
  bridge_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // far below the stream's 20-second read limit
  // Up to about 5 seconds for the reader's request to end after Stop.
  for (int i = 0; i < 1000 && !reader.done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(reader.done);
  bridge_->Stop();  // again: nothing happens
}

// A plain TCP connection to the bridge: what any local process can send, byte by byte.
class RawConnection {
 public:
  // The socket is closed on exec so it does not leak into spawned processes.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. The loop
      // resends after partial writes.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What arrives within `limit` (until the peer closes or stays silent that long).
  std::string Receive(std::chrono::milliseconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The remaining time is recomputed on every pass, so the total wait never exceeds `limit`.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      // Returns once the headers have ended and a '}' has arrived, that is, once a JSON error body
      // is in, without waiting for the peer to close.
      if (out.find("\r\n\r\n") != std::string::npos && out.find("}") != std::string::npos) return out;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Without the token nothing is read past the headers: the answer comes while the announced body
// has not been sent at all.
TEST_F(Bridge, ARefusedRequestsBodyIsNeverRead) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Row {
    std::string head;
    std::string answer;
  };
  for (const Row& r : {
           // Each request announces a 16 MiB body (2^24 bytes) that is never sent. The answer must
           // still come: 401 without a valid token, 404 for an unknown path, and 400 for a GET
           // that announces a body.
           Row{"POST /call HTTP/1.1\r\n" + host + "Content-Length: 16777216\r\n\r\n", "HTTP/1.1 401 "},
           Row{"POST /call HTTP/1.1\r\n" + host + "Authorization: Bearer nope\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 401 "},
           Row{"POST /upload HTTP/1.1\r\n" + host + "Content-Length: 16777216\r\n\r\n", "HTTP/1.1 404 "},
           Row{"GET / HTTP/1.1\r\n" + host + "Content-Length: 16777216\r\n\r\n", "HTTP/1.1 400 "},
           Row{"GET /events?token=nope HTTP/1.1\r\n" + host + "Content-Length: 16777216\r\n\r\n", "HTTP/1.1 400 "},
       }) {
    SCOPED_TRACE(r.head);
    RawConnection c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(r.head));
    std::string answer = c.Receive(5s);
    EXPECT_THAT(answer, testing::StartsWith(r.answer));
    // The connection must close, because the unread body bytes would otherwise be taken as the
    // next request.
    EXPECT_THAT(answer, testing::HasSubstr("Connection: close"));
  }
  // None of these requests reached the handler.
  EXPECT_EQ(calls_, 0);
}

TEST_F(Bridge, ACallsBodyIsAtMostOneMebibyte) {
  // The largest call that fits, and one byte more; a body without a length is not taken at all.
  const std::string head = R"({"method":"Echo","args":[")", tail = R"("]})";
  // The whole body is exactly 1 << 20 = 1048576 bytes.
  const std::string fits = head + std::string((1 << 20) - head.size() - tail.size(), 'a') + tail;
  auto ok = Post(fits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Echo answers {"result":[...]} around the same args, so the answer length is the payload of a's
  // plus the length of {"result":[""]}.
  EXPECT_EQ(ok->body.size(), fits.size() - head.size() - tail.size() + std::string(R"({"result":[""]})").size());

  // One byte over the limit gives 413.
  auto big = Post(fits + " ");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  RawConnection chunked(port_);
  ASSERT_TRUE(chunked.Send("POST /call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nAuthorization: Bearer tok\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // A chunked body has no announced length and gets 411, even with a valid token.
  EXPECT_THAT(chunked.Receive(5s), testing::StartsWith("HTTP/1.1 411 "));
  // Only the call that fits reached the handler.
  EXPECT_EQ(calls_, 1);
}

// Event streams hold a worker each for their whole life: past the cap they are refused, and calls
// still find workers however many streams are open. A closed stream frees its place.
TEST_F(Bridge, EventStreamsAreCappedSoCallsAlwaysHaveWorkers) {
  std::vector<std::unique_ptr<EventReader>> readers;
  // Sixteen streams are held open at once; the seventeenth request is refused.
  for (int i = 0; i < 16; ++i) {
    readers.push_back(std::make_unique<EventReader>(port_, "/events?token=tok", 1));
    ASSERT_TRUE(readers.back()->WaitOpen()) << i;
  }
  auto refused = Client().Get("/events?token=tok");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"error":"too many event streams"})");
  // Forty calls succeed while all sixteen streams stay open.
  for (int i = 0; i < 40; ++i) {
    auto r = Post(R"({"method":"Echo","args":[1]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  // Every reader ends after its first event; the bridge notices at its next writes.
  bridge_->Publish("awg_config_refreshed", "[]");
  // Destroying the readers joins their threads, which ended after their first event.
  readers.clear();
  bool reopened = false;
  // Tries up to 100 times, 50 ms apart, because a stream's slot is freed only when a write to it
  // fails, so each attempt publishes first.
  for (int i = 0; i < 100 && !reopened; ++i) {
    bridge_->Publish("awg_config_refreshed", "[]");
    std::this_thread::sleep_for(50ms);
    EventReader again(port_, "/events?token=tok", 1);
    reopened = again.WaitOpen();
    // Gives `again` its one event, so its destructor's join returns promptly.
    bridge_->Publish("awg_config_refreshed", "[]");
  }
  EXPECT_TRUE(reopened);
}

}  // namespace
}  // namespace shell
