/*
 * Exercises http::Client end to end against local servers: a cpp-httplib LoopbackServer for
 * well-formed exchanges, and a RawServer that sends fixed bytes and records the raw request, for
 * checking exact wire bytes and malformed replies. Each test builds a request with
 * http::NewRequest or calls Client::Get, runs it under a base::Context, and then checks one of two
 * things. On failure it checks the Result's error text, written in the "Get %q: ..." form the test
 * names attribute to Go. On success it checks the Response fields, where a failure after the head
 * has arrived shows up in body_error while the Result stays ok. Gate holds handlers open so that
 * cancellation and timeouts can be timed, and Options set the timeout, idle pooling, socket
 * preparation, name lookup and CA file.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "http/loopback_server.h"
#include "platform/environment.h"

namespace {

using namespace std::chrono_literals;
using testing_http::Gate;
using testing_http::LoopbackServer;
using testing_http::RawServer;

// The handler copies the request into locals captured by reference; they are read only after Do
// returns, by which time the handler has already run.
TEST(HttpClient, SendsOnlyTheCallersHeadersAndReadsTheReply) {
  LoopbackServer srv;
  httplib::Headers seen;
  std::string seen_body, seen_method;
  srv.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    seen_body = req.body;
    seen_method = req.method;
    res.status = 201;
    res.set_header("X-Answer", "42");
    res.set_content("created", "text/plain");
  });
  srv.Start();

  http::Client client;
  auto req = http::NewRequest("POST", srv.url() + "/echo", std::string(R"({"a":1})"));
  ASSERT_TRUE(req.ok());
  req->header.Set("User-Agent", "first");
  req->header.Set("user-agent", "tester/1");  // replaces, whatever the case
  req->header.Set("X-Device-Id", "");         // an empty value is still sent
  req->header.Set("Content-Type", "application/json");
  auto resp = client.Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status_code, 201);
  // status holds the code together with its reason phrase, while status_code holds only the
  // number.
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(resp->body, "created");
  // "created" is seven bytes, so content_length 7 matches the Content-Length the server sent.
  EXPECT_EQ(resp->content_length, 7);
  // The lowercase lookup finds the server's "X-Answer", so Get ignores the case of header names.
  EXPECT_EQ(resp->header.Get("x-answer"), "42");
  EXPECT_FALSE(resp->body_error);

  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_body, R"({"a":1})");
  // A count of 1 shows that the second Set replaced the first instead of adding a duplicate field.
  EXPECT_EQ(seen.count("User-Agent"), 1u);
  EXPECT_EQ(seen.find("User-Agent")->second, "tester/1");
  EXPECT_EQ(seen.find("Content-Type")->second, "application/json");
  // These two checks show the client adds neither header on its own.
  EXPECT_EQ(seen.count("Accept"), 0u);
  EXPECT_EQ(seen.count("Expect"), 0u);

  // On the wire (the test server's parser drops empty fields): the empty header is there.
  RawServer raw("HTTP/1.1 204 No Content\r\n\r\n");
  // The same request is sent again to the raw server, because the parsed `seen` headers cannot
  // show an empty field.
  req->url = raw.url() + "/echo";
  auto resp2 = client.Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp2.ok()) << resp2.error().message();
  // An empty value is written as the name and a colon followed directly by CRLF, with no space.
  EXPECT_NE(raw.last_request().find("\r\nX-Device-Id:\r\n"), std::string::npos) << raw.last_request();
}

TEST(HttpClient, PostWithoutContentTypeSendsNone) {
  LoopbackServer srv;
  // has_ct starts true, so the test also fails if the handler never ran.
  bool has_ct = true;
  srv.server().Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
    has_ct = req.has_header("Content-Type");
    res.set_content("ok", "text/plain");
  });
  srv.Start();
  auto req = http::NewRequest("POST", srv.url() + "/p", std::string("x"));
  ASSERT_TRUE(req.ok());
  auto resp = http::Client().Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_FALSE(has_ct);
}

TEST(HttpClient, IgnoresProxySettings) {
  LoopbackServer srv;
  srv.server().Get("/direct", [&](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  srv.Start();
  // ClosedPort gives a port with no listener, so any proxy the client honoured would make the
  // request fail.
  std::string dead = "http://127.0.0.1:" + std::to_string(testing_http::ClosedPort());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    platform::SetEnvValue(name, dead);
  auto resp = http::Client().Get(base::Context::Background(), srv.url() + "/direct");
  // The variables are cleared before the assertions, so a failing ASSERT cannot leave them set for
  // later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    platform::SetEnvValue(name, std::nullopt);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "direct");
}

TEST(HttpClient, AddressErrorsReadLikeGo) {
  struct Case {
    std::string url;
    std::string want;
  };
  // These fail inside NewRequest, during URL parsing, so no request exists; the messages start
  // with "parse" and the quoted URL.
  const Case build_cases[] = {
      {"http://a b/x", R"(parse "http://a b/x": invalid character " " in host name)"},
      {"http://h:8x/", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : build_cases) {
    auto req = http::NewRequest("GET", c.url);
    ASSERT_FALSE(req.ok()) << c.url;
    EXPECT_EQ(req.error().message(), c.want);
  }
  // These URLs parse but fail in Get, so the prefix is the method name; a path-only URL has an
  // empty scheme.
  const Case do_cases[] = {
      {"/client-api/v1/countries", R"(Get "/client-api/v1/countries": unsupported protocol scheme "")"},
      {"ftp://h/x", R"(Get "ftp://h/x": unsupported protocol scheme "ftp")"},
      {"http:///x", R"(Get "http:///x": http: no Host in request URL)"},
  };
  http::Client client;
  for (const auto& c : do_cases) {
    auto resp = client.Get(base::Context::Background(), c.url);
    ASSERT_FALSE(resp.ok()) << c.url;
    EXPECT_EQ(resp.error().message(), c.want);
  }
}

TEST(HttpClient, ConnectionRefusedNamesTheAddress) {
  int port = testing_http::ClosedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto resp = http::Client().Get(base::Context::Background(), url);
  ASSERT_FALSE(resp.ok());
  // The message names the dialed address and port, with %q quoting the URL.
  EXPECT_EQ(resp.error().message(),
            base::Format("Get %q: dial tcp 127.0.0.1:%d: connect: connection refused", url, port));
}

// The handler blocks on the gate, so each request here ends only through the context or the client
// timeout; gate.Open at the end releases the waiting handlers.
TEST(HttpClient, CancellationAndDeadlinesAbortPromptly) {
  LoopbackServer srv;
  Gate gate;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  srv.Start();
  std::string url = srv.url() + "/slow";

  {  // cancel
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto start = std::chrono::steady_clock::now();
    auto resp = http::Client().Get(ctx, url);
    auto took = std::chrono::steady_clock::now() - start;
    t.join();
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(), base::Format("Get %q: context canceled", url));
    EXPECT_TRUE(base::errors::Is(resp.error(), base::errors::Canceled()));
    EXPECT_LT(took, 900ms);  // well below the 1-second poll interval: the wake-up is immediate
  }
  {  // the caller's deadline
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 150ms);
    auto resp = http::Client().Get(ctx, url);
    cancel();
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(), base::Format("Get %q: context deadline exceeded", url));
    EXPECT_TRUE(base::errors::Is(resp.error(), base::errors::DeadlineExceeded()));
  }
  {  // the client's own limit
    http::Options o;
    o.timeout = 150ms;
    // The client's own timeout gives the same DeadlineExceeded error, with a suffix naming
    // Client.Timeout and the phase that was waiting.
    auto resp = http::Client(o).Get(base::Context::Background(), url);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(),
              base::Format("Get %q: context deadline exceeded (Client.Timeout exceeded while awaiting headers)", url));
    EXPECT_TRUE(base::errors::Is(resp.error(), base::errors::DeadlineExceeded()));
  }
  {  // an already cancelled context sends nothing
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    // The context is already done before the call, so no timing bound is needed.
    auto resp = http::Client().Get(ctx, url);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(), base::Format("Get %q: context canceled", url));
  }
  gate.Open();
}

// The head and "part" are written before the provider blocks, so Do succeeds with status 200 and
// the partial body, and the deadline shows only in body_error.
TEST(HttpClient, InterruptedBodyIsABodyError) {
  LoopbackServer srv;
  Gate gate;
  srv.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("part", 4);
      gate.Wait();
      sink.done();
      return true;
    });
  });
  srv.Start();

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto resp = http::Client().Get(ctx, srv.url() + "/stall");
  cancel();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->body, "part");
  // A context deadline during the body gives the bare message, without the "Get %q:" prefix.
  EXPECT_EQ(resp->body_error.message(), "context deadline exceeded");

  http::Options o;
  o.timeout = 300ms;
  auto resp2 = http::Client(o).Get(base::Context::Background(), srv.url() + "/stall");
  ASSERT_TRUE(resp2.ok());
  // The client timeout during the body has its own suffix, different from the one used while
  // awaiting headers.
  EXPECT_EQ(resp2->body_error.message(), "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  // Opening the gate here lets both stalled handlers return now rather than at Gate::Wait's
  // 20-second limit.
  gate.Open();

  // Content-Length promises 100 bytes, but only the 9 bytes of "only this" arrive before the
  // close, so the body is kept and ends with unexpected EOF.
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  auto resp3 = http::Client().Get(base::Context::Background(), cut.url() + "/");
  ASSERT_TRUE(resp3.ok());
  EXPECT_EQ(resp3->body, "only this");
  EXPECT_EQ(resp3->body_error.message(), "unexpected EOF");
}

TEST(HttpClient, ServerClosingWithoutReplyIsEOF) {
  // With an empty reply the server closes right after reading the request, so no status line
  // arrives and the call fails with plain EOF.
  RawServer silent("");
  auto resp = http::Client().Get(base::Context::Background(), silent.url() + "/");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), base::Format("Get %q: EOF", silent.url() + "/"));
}

TEST(HttpClient, BodyCapKeepsThePrefixWithoutError) {
  LoopbackServer srv;
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'x'), "text/plain");
  });
  srv.Start();
  auto req = http::NewRequest("GET", srv.url() + "/big");
  ASSERT_TRUE(req.ok());
  // A 1000-byte cap against a 1 << 20 = 1,048,576-byte body keeps the first 1000 bytes and leaves
  // body_error empty: hitting the cap is not an error.
  req->max_body = 1000;
  auto resp = http::Client().Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body.size(), 1000u);
  EXPECT_FALSE(resp->body_error);
}

TEST(HttpClient, StreamingHandsOnHeadThenChunks) {
  LoopbackServer srv;
  srv.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(200000, 'z'), "application/zip");
  });
  srv.server().Get("/gone", [&](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  srv.Start();

  auto req = http::NewRequest("GET", srv.url() + "/file");
  ASSERT_TRUE(req.ok());
  // -2 differs from any real length and from -1, so the later check proves on_head really ran.
  int64_t announced = -2;
  size_t got = 0;
  int heads = 0;
  req->on_head = [&](const http::Response& head) {
    ++heads;
    announced = head.content_length;
    // on_head runs before any chunk reaches on_data.
    EXPECT_EQ(got, 0u);
    return base::Error();
  };
  req->on_data = [&](std::string_view chunk) {
    got += chunk.size();
    return base::Error();
  };
  auto resp = http::Client().Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(announced, 200000);
  EXPECT_EQ(got, 200000u);
  // When on_data is set, chunks go to the callback and body stays empty.
  EXPECT_TRUE(resp->body.empty());

  // A sink error stops the transfer and is the body error.
  req->on_head = nullptr;
  req->on_data = [&](std::string_view) { return base::Error("disk full"); };
  auto resp2 = http::Client().Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp2.ok());
  EXPECT_EQ(resp2->body_error.message(), "disk full");
}

TEST(HttpClient, FollowsRedirectsLikeGo) {
  LoopbackServer srv;
  std::string final_method;
  // A 302 after a POST makes the follow-up a GET, which final_method records.
  srv.server().Post("/old", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
  srv.server().Get("/new", [&](const httplib::Request& req, httplib::Response& res) {
    final_method = req.method;
    res.set_content("moved here", "text/plain");
  });
  srv.server().Get(R"(/loop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    // Each /loop/N redirects to /loop/N+1 without end.
    res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1), 301);
  });
  srv.Start();

  auto req = http::NewRequest("POST", srv.url() + "/old", std::string("{}"));
  ASSERT_TRUE(req.ok());
  auto resp = http::Client().Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "moved here");
  EXPECT_EQ(final_method, "GET");
  EXPECT_EQ(resp->url, srv.url() + "/new");

  auto loop = http::Client().Get(base::Context::Background(), srv.url() + "/loop/0");
  ASSERT_FALSE(loop.ok());
  // /loop/0 through /loop/9 make ten requests; the redirect from /loop/9 is refused, and the error
  // names that last URL fetched.
  EXPECT_EQ(loop.error().message(), base::Format("Get %q: stopped after 10 redirects", srv.url() + "/loop/9"));
}

TEST(HttpClient, ReusesConnections) {
  LoopbackServer srv;
  std::set<int> ports;
  // The mutex guards `ports` because the concurrent part below can run handlers on several server
  // threads.
  base::Mutex mu;
  srv.server().Get("/r", [&](const httplib::Request& req, httplib::Response& res) {
    base::MutexLock lk(mu);
    ports.insert(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  srv.Start();
  http::Client client;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Get(base::Context::Background(), srv.url() + "/r").ok());
  // remote_port is the client's source port, so a single distinct port means all five requests
  // shared one connection.
  EXPECT_EQ(ports.size(), 1u);

  // Concurrent callers each get a reply.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j)
        if (auto r = client.Get(base::Context::Background(), srv.url() + "/r"); r.ok() && r->body == "ok") ++ok;
    });
  for (auto& t : threads) t.join();
  // 8 threads times 10 requests gives 80 replies.
  EXPECT_EQ(ok.load(), 80);
}

TEST(HttpClient, PreparesEverySocketAndResolvesThroughTheCallback) {
  LoopbackServer srv;
  srv.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  srv.Start();

  std::atomic<int> prepared{0};
  std::vector<std::string> looked_up;
  http::Options o;
  o.max_idle_conns = 0;  // a new socket every time
  o.prepare_socket = [&](platform::SocketHandle fd) {
    EXPECT_NE(fd, platform::kNoSocket);
    ++prepared;
    return base::Error();
  };
  // The resolve callback stands in for the system lookup: only "service.test" gets an address,
  // loopback.
  o.resolve = [&](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    looked_up.push_back(host);
    if (host == "service.test") return std::vector<std::string>{"127.0.0.1"};
    return base::Error("no answer");
  };
  http::Client client(o);
  std::string url = "http://service.test:" + std::to_string(srv.port()) + "/x";
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Get(base::Context::Background(), url);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    // The Host header keeps the URL's name and port, not the resolved address.
    EXPECT_EQ(resp->body, "service.test:" + std::to_string(srv.port()));
  }
  // With pooling off, each of the two requests opened and prepared its own socket and ran its own
  // lookup.
  EXPECT_EQ(prepared.load(), 2);
  EXPECT_EQ(looked_up, (std::vector<std::string>{"service.test", "service.test"}));

  auto bad = client.Get(base::Context::Background(), "http://other.test/x");
  ASSERT_FALSE(bad.ok());
  // A failed lookup reads "dial tcp: lookup HOST: " followed by the callback's error.
  EXPECT_EQ(bad.error().message(), R"(Get "http://other.test/x": dial tcp: lookup other.test: no answer)");

  // Literal addresses are not looked up; a refused socket fails the dial with its error.
  base::Error refusal("bypass: no physical default route while tunnel is up");
  // refusal is captured by reference, and every socket the client prepares fails with it.
  o.prepare_socket = [&](platform::SocketHandle) { return refusal; };
  http::Client refusing(o);
  std::string lit = srv.url() + "/x";
  auto r = refusing.Get(base::Context::Background(), lit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), base::Format("Get %q: dial tcp 127.0.0.1:%d: bypass: no physical default route while tunnel is up",
                                              lit, srv.port()));
  // errors::Is finds the callback's original error inside the wrapped one, not only its text.
  EXPECT_TRUE(base::errors::Is(r.error(), refusal));
}

TEST(HttpClient, TLSWithAndWithoutTrust) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  // The TLS server constructor exists only in builds with OpenSSL support.
  GTEST_SKIP() << "no TLS test server: this build's cpp-httplib has no OpenSSL";
#else
  std::string dir = "testdata/";
  LoopbackServer srv(dir + "cert.pem", dir + "key.pem");
  srv.server().Get("/s", [&](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  srv.Start();

  http::Options o;
  // The server's own certificate is given as the CA, so verification succeeds.
  o.ca_file = dir + "cert.pem";
  auto resp = http::Client(o).Get(base::Context::Background(), srv.url() + "/s");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "secret");

  // The default client lacks that CA; only the message prefix is checked (rfind at 0), since the
  // reason after it varies.
  auto untrusted = http::Client().Get(base::Context::Background(), srv.url() + "/s");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message().rfind(base::Format("Get %q: tls: failed to verify certificate: ", srv.url() + "/s"), 0), 0u)
      << untrusted.error().message();
#endif
}

}  // namespace
