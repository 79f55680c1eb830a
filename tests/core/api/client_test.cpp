/*
 * Exercises the service client against a loopback HTTP server. The Service fixture sends every GET
 * and POST to one handler, which logs the request under a mutex and answers from a path-keyed
 * table; tests fill that table with Answer before calling the client. Tests then compare the
 * logged method, path, query, body and headers with what they expect. Where the exact order of the
 * query on the wire matters, they read the raw request line from a RawServer instead. A reply body
 * of "stall" makes the handler wait on a gate, so cancellation and client timeouts can be
 * observed; the test that uses it opens the gate at its end.
 */
#include "core/api/client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/mutex.h"
#include "http/loopback_server.h"
#include "platform/environment.h"

namespace {

using namespace std::chrono_literals;
using core::api::Client;
using core::models::APIError;
using testing_http::Gate;
using testing_http::LoopbackServer;
using testing_http::RawServer;

// One request as the handler saw it; query is the string rebuilt by Target, not the raw wire text.
struct Seen {
  std::string method, path, query, body;
  httplib::Headers headers;
};

// Rebuilds a query string from the parsed parameters, joined with '&'. httplib keeps params in a
// sorted multimap, so the result is in key order whatever the order on the wire:
// key_type=main&public_request_id=pr1. No parameters yield an empty string.
std::string Target(const httplib::Request& req) {
  std::string q;
  for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
  return q;
}

// The VPN service on loopback: records every request and answers from a table keyed by path.
class Service : public ::testing::Test {
 protected:
  // Canned answer for one path; a default Reply is a 200 JSON response with an empty body.
  struct Reply {
    int status = 200;
    std::string body;
    std::string type = "application/json";
  };
  // Clears the development config variable first, so a value already in the environment cannot
  // replace VLESS downloads. It then registers one handler for every GET and POST path and starts
  // the server.
  void SetUp() override {
    platform::SetEnvValue("VLESS_DEV_CONFIG_PATH", std::nullopt);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        base::MutexLock lk(mu_);
        // The request is logged before the lookup, so paths with no answer (404) still appear in
        // Requests().
        seen_.push_back({req.method, req.path, Target(req), req.body, req.headers});
        auto it = replies_.find(req.path);
        if (it == replies_.end()) {
          res.status = 404;
          return;
        }
        // The reply is copied out under the lock, so sending it, or blocking on the gate, happens
        // without holding mu_.
        r = it->second;
      }
      // A "stall" body never answers. The handler blocks until the gate opens, so the client waits
      // until its context or its timeout ends the request.
      if (r.body == "stall") {
        gate_.Wait();
        return;
      }
      res.status = r.status;
      res.set_content(r.body, r.type);
    };
    // The ".*" patterns send every path to the same handler.
    srv_.server().Get(".*", handler);
    srv_.server().Post(".*", handler);
    srv_.Start();
  }
  // Unset again so a value set by one test does not reach later tests.
  void TearDown() override { platform::SetEnvValue("VLESS_DEV_CONFIG_PATH", std::nullopt); }

  // Overwrites any earlier reply for the path, so a test can change a path's answer between calls.
  void Answer(const std::string& path, int status, std::string body, std::string type = "application/json") {
    base::MutexLock lk(mu_);
    replies_[path] = Reply{status, std::move(body), std::move(type)};
  }
  // Returns a copy, so the caller can inspect it while the server thread keeps recording.
  std::vector<Seen> Requests() {
    base::MutexLock lk(mu_);
    return seen_;
  }
  // An empty base means the loopback server's own address. path becomes the download path, and
  // every client made here has a 30s timeout.
  std::shared_ptr<Client> NewClient(std::string base = "", std::string path = "") {
    return Client::NewClient(base.empty() ? srv_.url() : base, "brenvoapp-desktop/1.1.0.75", "2f1c1d52-5b4e-4c8e-9a57-3c4b8b1a9f00",
                             "2.1", 30s, path);
  }

  LoopbackServer srv_;
  // Holds stalled handler calls until a test opens it.
  Gate gate_;
  base::Mutex mu_;
  // Written by tests and read by the server thread, hence guarded by mu_.
  std::map<std::string, Reply> replies_ GUARDED_BY(mu_);
  std::vector<Seen> seen_ GUARDED_BY(mu_);
};

// A get-request envelope with a paid subscription. It is used both as a success body and as the
// raw text expected inside error messages.
const char* kPaid = R"({"data":{"request":{"public_request_id":"pr1","simplified_status":"paid"}}})";

// Checks each call's method, path, query and JSON body, and the three identifying headers that
// every request must carry.
TEST_F(Service, AddressesBodiesAndHeaders) {
  Answer("/client-api/v1/get-request", 200, kPaid);
  Answer("/client-api/v1/request-email-verification", 200, R"({"data":"sent"})");
  Answer("/client-api/v1/check-email-otp", 200, kPaid);
  Answer("/client-api/v1/check-change-server", 200, R"({"data":{"is_change_server_available":true}})");
  Answer("/client-api/v1/change-server", 200, R"({"data":{"success":true}})");
  Answer("/client-api/v1/countries", 200, R"({"data":{"countries":[{"country_label":"NL","iso_country_code":"NL"}]}})");

  // Trailing slashes are stripped from the base: url() + "//" reads back as url().
  auto c = NewClient(srv_.url() + "//");
  EXPECT_EQ(c->BaseURL(), srv_.url());
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c->GetRequest(ctx, "pr1").ok());
  // The last argument is empty, and the expected body holds only email and reason.
  auto otp = c->GetOTPCode(ctx, "a@b.c", "mobile_request", "");
  ASSERT_TRUE(otp.ok()) << otp.error().message();
  EXPECT_EQ(otp->Data, "sent");
  ASSERT_TRUE(c->CheckOTPCode(ctx, "a@b.c", "1234").ok());
  // An empty key type or country is left out of the query; the four calls cover each combination.
  auto check = c->CheckChangeServer(ctx, "pr1", "", "");
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(check->Data->IsChangeServerAvailable);
  ASSERT_TRUE(c->CheckChangeServer(ctx, "pr1", "main", "").ok());
  ASSERT_TRUE(c->CheckChangeServer(ctx, "pr1", "", "DE").ok());
  ASSERT_TRUE(c->CheckChangeServer(ctx, "pr1", "main", "DE").ok());
  auto change = c->ChangeServer(ctx, "pr1", "", "TR");
  ASSERT_TRUE(change.ok());
  EXPECT_TRUE(change->Data->Success);
  auto countries = c->GetCountries(ctx);
  ASSERT_TRUE(countries.ok());
  // The result holds a present list, checked before it is indexed.
  ASSERT_TRUE(*countries);
  EXPECT_EQ((*countries)->at(0).ISOCountryCode, "NL");

  struct Want {
    std::string method, path, query, body;
  };
  // Queries here are the sorted forms from Target, not the wire order; POST bodies keep the
  // client's own key order.
  const Want want[] = {
      {"GET", "/client-api/v1/get-request", "public_request_id=pr1", ""},
      {"POST", "/client-api/v1/request-email-verification", "", R"({"email":"a@b.c","reason":"mobile_request"})"},
      {"POST", "/client-api/v1/check-email-otp", "", R"({"email":"a@b.c","otp_code":"1234"})"},
      {"GET", "/client-api/v1/check-change-server", "public_request_id=pr1", ""},
      {"GET", "/client-api/v1/check-change-server", "key_type=main&public_request_id=pr1", ""},
      {"GET", "/client-api/v1/check-change-server", "iso_country_code=DE&public_request_id=pr1", ""},
      {"GET", "/client-api/v1/check-change-server", "iso_country_code=DE&key_type=main&public_request_id=pr1", ""},
      {"POST", "/client-api/v1/change-server", "", R"({"public_request_id":"pr1","iso_country_code":"TR"})"},
      {"GET", "/client-api/v1/countries", "", ""},
  };
  auto seen = Requests();
  // The counts are compared first so the loop below can index both arrays.
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].path, want[i].path);
    EXPECT_EQ(seen[i].query, want[i].query);
    EXPECT_EQ(seen[i].body, want[i].body);
    auto header = [&](const char* name) {
      auto it = seen[i].headers.find(name);
      return it == seen[i].headers.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(header("User-Agent"), "brenvoapp-desktop/1.1.0.75");
    EXPECT_EQ(header("X-Device-Id"), "2f1c1d52-5b4e-4c8e-9a57-3c4b8b1a9f00");
    EXPECT_EQ(header("X-Supported-Awg-Version"), "2.1");
    // Only POSTs carry a JSON Content-Type; GETs send none.
    EXPECT_EQ(header("Content-Type"), want[i].method == "POST" ? "application/json" : "<none>");
  }
}

// RawServer returns one fixed reply and keeps the last raw request. This lets the test check the
// exact request line, with the query in the order public_request_id, key_type, iso_country_code.
TEST_F(Service, QueryOrderOfCheckChangeServerIsFixed) {
  // httplib's params are sorted; check the raw target once through the wire.
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  auto c = NewClient(raw.url());
  ASSERT_TRUE(c->CheckChangeServer(base::Context::Background(), "pr1", "main", "DE").ok());
  // rfind(..., 0) == 0 holds only when the raw request begins with that line.
  EXPECT_EQ(raw.last_request().rfind("GET /client-api/v1/check-change-server?public_request_id=pr1&key_type=main&iso_country_code=DE HTTP/1.1\r\n", 0), 0u)
      << raw.last_request();
}

// Traces how replies that are not successes become error messages, and when the error is a typed
// APIError.
TEST_F(Service, ErrorReplies) {
  auto c = NewClient();
  auto ctx = base::Context::Background();

  // Any status but 200 is an error carrying the status and the raw body, even a 201 with a valid
  // body.
  Answer("/client-api/v1/get-request", 201, kPaid);
  auto created = c->GetRequest(ctx, "x");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), std::string("API error (status 201): ") + kPaid);

  Answer("/client-api/v1/get-request", 502, "<html><body>Bad Gateway</body></html>", "text/html");
  auto gateway = c->GetRequest(ctx, "x");
  ASSERT_FALSE(gateway.ok());
  EXPECT_EQ(gateway.error().message(), "API error (status 502): <html><body>Bad Gateway</body></html>");
  // A body that is not a JSON error envelope gives a plain error, not an APIError.
  EXPECT_EQ(base::errors::As<APIError>(gateway.error()), nullptr);

  // A JSON error envelope on a failing status becomes an APIError, shown as "API Error [code]:
  // localized_message".
  Answer("/client-api/v1/get-request", 403, R"({"error":{"code":"blocked","localized_message":"Заблокирован"}})");
  auto blocked = c->GetRequest(ctx, "x");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "API Error [blocked]: Заблокирован");
  ASSERT_NE(base::errors::As<APIError>(blocked.error()), nullptr);
  EXPECT_EQ(base::errors::As<APIError>(blocked.error())->Code, "blocked");

  // An empty error object is still the service's error; a null one is not.
  Answer("/client-api/v1/get-request", 400, R"({"error":{}})");
  // An empty error object still yields an APIError with an empty code and message. A null error
  // falls back to the status-and-body form.
  EXPECT_EQ(c->GetRequest(ctx, "x").error().message(), "API Error []: ");
  Answer("/client-api/v1/get-request", 400, R"({"error":null})");
  EXPECT_EQ(c->GetRequest(ctx, "x").error().message(), R"(API error (status 400): {"error":null})");

  // A 200 envelope with both data and error is returned whole.
  Answer("/client-api/v1/get-request", 200,
         R"({"data":{"request":{"public_request_id":"x"}},"error":{"code":"key_limit_exceeded","localized_message":"m"}})");
  // With status 200 the envelope is decoded and returned whole; its error field does not turn the
  // call into a failure.
  auto both = c->GetRequest(ctx, "x");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->Data->Request->PublicRequestID, "x");
  EXPECT_EQ(both->Error->Code, "key_limit_exceeded");

  // Decoding failures wrap the JSON parser's own text.
  Answer("/client-api/v1/get-request", 200, "<html>", "text/html");
  EXPECT_EQ(c->GetRequest(ctx, "x").error().message(),
            "failed to decode response: invalid character '<' looking for beginning of value");
  Answer("/client-api/v1/get-request", 200, R"({"data":{"request":{"key_limit":"5"}}})");
  // A string key_limit fails decoding, so a numeric field is expected there; only the start of the
  // message is checked.
  EXPECT_EQ(c->GetRequest(ctx, "x").error().message().rfind("failed to decode response: json: cannot unmarshal string", 0), 0u);

  // Countries unwrap the envelope.
  Answer("/client-api/v1/countries", 200, R"({"error":{"code":"blocked","localized_message":""}})");
  EXPECT_EQ(base::errors::As<APIError>(c->GetCountries(ctx).error())->Code, "blocked");
  // A reply with no data at all is an error, while data with null countries succeeds with an
  // absent list.
  Answer("/client-api/v1/countries", 200, R"({})");
  EXPECT_EQ(c->GetCountries(ctx).error().message(), "empty countries response");
  Answer("/client-api/v1/countries", 200, R"({"data":{"countries":null}})");
  auto none = c->GetCountries(ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// Covers failures before and during transport: a missing scheme, URL parsing, a refused
// connection, a cut-off body, cancellation and the client's own timeout.
TEST_F(Service, TransportFailures) {
  auto ctx = base::Context::Background();
  // With an empty base and a zero timeout, the request URL is the bare path, which has no scheme.
  auto empty = Client::NewClient("", "ua", "", "2.1", 0ms, "");
  EXPECT_EQ(empty->GetCountries(ctx).error().message(),
            R"(failed to execute request: Get "/client-api/v1/countries": unsupported protocol scheme "")");
  // An empty download path falls back to the default, stored without a leading slash.
  EXPECT_EQ(empty->awg_download_path(), "client-api/v1/download-awg-key");

  // A space in the host fails while the request is being built, before anything is sent.
  auto bad = NewClient("http://bad host");
  EXPECT_EQ(bad->GetCountries(ctx).error().message(),
            R"(failed to create request: parse "http://bad host/client-api/v1/countries": invalid character " " in host name)");

  // Nothing listens on this port, so the connection is refused; the port appears twice in the
  // message.
  int port = testing_http::ClosedPort();
  auto refused = NewClient("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(refused->GetCountries(ctx).error().message(),
            base::Format("failed to execute request: Get \"http://127.0.0.1:%d/client-api/v1/countries\": dial tcp 127.0.0.1:%d: "
                         "connect: connection refused",
                         port, port));

  // The header promises 50 bytes but fewer arrive, so reading the body ends in an unexpected EOF.
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"data\"");
  EXPECT_EQ(NewClient(cut.url())->GetCountries(ctx).error().message(), "failed to read response body: unexpected EOF");

  // Cancellation aborts a request in flight; the cause stays inspectable.
  Answer("/client-api/v1/get-request", 200, "stall");
  auto [cctx, cancel] = base::Context::WithCancel(ctx);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  // Blocks until the cancel ends the request.
  auto r = NewClient()->GetRequest(cctx, "x");
  t.join();
  ASSERT_FALSE(r.ok());
  // %q quotes the full URL, query included, as it appears in the message.
  EXPECT_EQ(r.error().message(),
            base::Format("failed to execute request: Get %q: context canceled", srv_.url() + "/client-api/v1/get-request?public_request_id=x"));
  // errors::Is still finds the cancellation cause through the message wrapping.
  EXPECT_TRUE(base::errors::Is(r.error(), base::errors::Canceled()));

  // The client's own limit.
  auto quick = Client::NewClient(srv_.url(), "ua", "d", "2.1", 200ms, "");
  EXPECT_TRUE(base::errors::Is(quick->GetRequest(ctx, "x").error(), base::errors::DeadlineExceeded()));
  // Releases the stalled handler calls so the server can shut down.
  gate_.Open();
}

// Without force, DownloadAWGKey first calls get-request and downloads only when the subscription
// is trial or paid.
TEST_F(Service, DownloadChecksTheSubscriptionFirst) {
  Answer("/client-api/v1/download-awg-key", 200, "[Interface]\nAddress = 10.8.0.2/32\n");
  Answer("/vless-api/v1/config", 200, R"({"data":{}})");
  auto ctx = base::Context::Background();
  // A leading slash on the download path is stripped.
  auto c = NewClient("", "/client-api/v1/download-awg-key");
  EXPECT_EQ(c->awg_download_path(), "client-api/v1/download-awg-key");

  struct Case {
    std::string status;
    std::string error;  // empty: the download goes ahead
  };
  // A deleted subscription gives an APIError with code request_deleted and an empty localized
  // message. Every other status not allowed, the empty one included, gives the same plain error.
  const Case cases[] = {
      {"trial", ""},
      {"paid", ""},
      {"deleted", "API Error [request_deleted]: "},
      {"trial_expired", "request is not a trial or paid"},
      {"blocked", "request is not a trial or paid"},
      {"", "request is not a trial or paid"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.status);
    // Each round replaces the get-request answer with the case's status.
    Answer("/client-api/v1/get-request", 200, R"({"data":{"request":{"simplified_status":")" + cs.status + R"("}}})");
    auto r = c->DownloadAWGKey(ctx, "pr1", "", "", false);
    if (cs.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->RawConfig, "[Interface]\nAddress = 10.8.0.2/32\n");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), cs.error);
    }
  }
  // Comma operator: the answer is set first, then the download runs.
  auto deleted = (Answer("/client-api/v1/get-request", 200, R"({"data":{"request":{"simplified_status":"deleted"}}})"),
                  c->DownloadAWGKey(ctx, "pr1", "", "", false));
  ASSERT_NE(base::errors::As<APIError>(deleted.error()), nullptr);
  EXPECT_EQ(base::errors::As<APIError>(deleted.error())->Code, "request_deleted");
  EXPECT_EQ(base::errors::As<APIError>(deleted.error())->LocalizedMessage, "");

  // No subscription in a 200 reply: no download. An error record in it is passed on.
  size_t before = Requests().size();
  // Null data, a null request and an empty object all count as no subscription.
  for (const char* body : {R"({"data":null})", R"({"data":{"request":null}})", "{}"}) {
    Answer("/client-api/v1/get-request", 200, body);
    auto r = c->DownloadAWGKey(ctx, "pr1", "", "", false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "request not found in get-request response");
  }
  // With null data and an error record, the record itself comes back as the APIError.
  Answer("/client-api/v1/get-request", 200, R"({"data":null,"error":{"code":"request_deleted","localized_message":"gone"}})");
  EXPECT_EQ(base::errors::As<APIError>(c->DownloadAWGKey(ctx, "pr1", "", "", false).error())->Code, "request_deleted");
  // Every request since the mark went to get-request, so no download was tried.
  for (size_t i = before; i < Requests().size(); ++i) EXPECT_EQ(Requests()[i].path, "/client-api/v1/get-request");

  // A look-up failure is returned as it came.
  Answer("/client-api/v1/get-request", 403, R"({"error":{"code":"blocked","localized_message":"no"}})");
  EXPECT_EQ(c->DownloadAWGKey(ctx, "pr1", "", "", false).error().message(), "API Error [blocked]: no");

  // Forced: no look-up, no status test, and the flag in the address.
  before = Requests().size();
  auto forced = c->DownloadAWGKey(ctx, "pr1", "", "", true);
  ASSERT_TRUE(forced.ok());
  auto seen = Requests();
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().path, "/client-api/v1/download-awg-key");

  // Non-200 download replies are errors too.
  Answer("/client-api/v1/download-awg-key", 500, "oops", "text/plain");
  EXPECT_EQ(c->DownloadAWGKey(ctx, "pr1", "", "", true).error().message(), "API error (status 500): oops");
}

// The download target is the path, then public_request_id, then iso_country_code when given, then
// force_update_device=true. These are joined with '&' after any query already in the path.
TEST_F(Service, DownloadAddresses) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nconf");
  // The base has a trailing slash and the case paths have no leading one; the target still has
  // exactly one slash between them.
  auto c = NewClient(raw.url() + "/");
  auto ctx = base::Context::Background();
  struct Case {
    std::string path, iso;
    bool force;
    std::string target;
  };
  const Case cases[] = {
      {"", "", true, "/client-api/v1/download-awg-key?public_request_id=pr1&force_update_device=true"},
      {"vless-api/v1/config", "DE", true, "/vless-api/v1/config?public_request_id=pr1&iso_country_code=DE&force_update_device=true"},
      {"client-api/v1/key?kind=x", "", true, "/client-api/v1/key?kind=x&public_request_id=pr1&force_update_device=true"},
  };
  for (const auto& cs : cases) {
    auto r = c->DownloadAWGKey(ctx, "pr1", cs.path, cs.iso, cs.force);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->RawConfig, "conf");
    EXPECT_EQ(raw.last_request().rfind("GET " + cs.target + " HTTP/1.1\r\n", 0), 0u) << raw.last_request();
  }
}

// With VLESS_DEV_CONFIG_PATH set, a download from the VLESS config path reads that file instead of
// using the network.
TEST_F(Service, VLESSDevelopmentReplacement) {
  // A directory per process, so parallel runs do not share the file.
  auto dir = std::filesystem::temp_directory_path() / ("brenvo-api-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "vless.json";
  std::ofstream(file) << R"({"data":{"mihomo_config":{}}})";

  auto c = NewClient();
  auto ctx = base::Context::Background();
  // The surrounding spaces in the value are trimmed before the file is opened.
  platform::SetEnvValue("VLESS_DEV_CONFIG_PATH", ("  " + file.string() + " "));
  // The path has a leading slash and force is off, yet no get-request look-up is made either.
  auto r = c->DownloadAWGKey(ctx, "pr1", "/vless-api/v1/config", "", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->RawConfig, R"({"data":{"mihomo_config":{}}})");
  // An empty log proves that neither a look-up nor a download was sent.
  EXPECT_TRUE(Requests().empty());  // nothing was sent

  // Other paths download as usual.
  Answer("/client-api/v1/download-awg-key", 200, "awg");
  // The default AWG path ignores the variable and downloads as usual.
  EXPECT_EQ(c->DownloadAWGKey(ctx, "pr1", "", "", true)->RawConfig, "awg");

  // A missing file gives an error naming the variable, its value and the open failure.
  platform::SetEnvValue("VLESS_DEV_CONFIG_PATH", (dir / "missing.json").string());
  EXPECT_EQ(c->DownloadAWGKey(ctx, "pr1", "vless-api/v1/config", "", false).error().message(),
            base::Format("read VLESS_DEV_CONFIG_PATH=%s: open %s: no such file or directory", (dir / "missing.json").string(),
                         (dir / "missing.json").string()));
  std::filesystem::remove_all(dir);
}

// UpdateDisplayIPs keeps the last client and server addresses. Each step changes only the values
// its config yields, so an expected pair carries over from the step before.
TEST(DisplayAddresses, FromConfigurations) {
  auto c = Client::NewClient("http://x", "ua", "", "2.1", 0ms, "");
  struct Step {
    std::string config;
    std::string client, server;  // expected afterwards
  };
  // In INI-style text, keys match whatever their case or indentation, and CRLF is accepted. The
  // last Address wins; its first entry is used, cut at '/'. A bare Endpoint with no port is kept
  // whole. A JSON config whose first proxy has a non-empty server sets the server and clears the
  // client address. An empty server, a wrong type or text that does not parse leaves both as they
  // were.
  const Step steps[] = {
      {"[Interface]\nAddress = 10.8.0.2/32, fd00::2/128\n[Peer]\nEndpoint = [2001:db8::1]:51820\n", "10.8.0.2", "2001:db8::1"},
      {"[Peer]\r\n  endpoint=vpn-node\r\n", "10.8.0.2", "vpn-node"},  // only the server changes
      {"Address = 10.9.0.3\nEndpoint = 198.51.100.1:443\nAddress = 10.9.0.4/24\n", "10.9.0.4", "198.51.100.1"},
      {"Address = /32\n", "10.9.0.4", "198.51.100.1"},  // an empty client address changes nothing
      {"no assignments here", "10.9.0.4", "198.51.100.1"},
      {R"(  {"data":{"mihomo_config":{"proxies":[{"server":"198.51.100.7","port":443}]}}})", "", "198.51.100.7"},
      {R"({"data":{"mihomo_config":{"proxies":[]}}})", "", "198.51.100.7"},
      {"Address = 10.1.1.1/32\n", "10.1.1.1", "198.51.100.7"},
      {R"({"data":{"mihomo_config":{"proxies":[{"server":""}]}}})", "10.1.1.1", "198.51.100.7"},
      {R"({"data":{"mihomo_config":{"proxies":[{"server":7}]}}})", "10.1.1.1", "198.51.100.7"},  // fails to decode
      {R"({"nodata":1})", "10.1.1.1", "198.51.100.7"},
      {"{ broken", "10.1.1.1", "198.51.100.7"},
  };
  for (const auto& s : steps) {
    c->UpdateDisplayIPs(s.config);
    EXPECT_EQ(c->LastClientIP(), s.client) << s.config;
    EXPECT_EQ(c->LastServerIP(), s.server) << s.config;
  }
}

// SplitHostPort must match Go's net.SplitHostPort: IPv6 needs brackets and a port, an empty port
// is accepted, and a missing port or a stray bracket is an error.
TEST(DisplayAddresses, SplitHostPortLikeGo) {
  struct Case {
    std::string in, host, port;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80", true}, {"[::1]:443", "::1", "443", true}, {"host:", "host", "", true},
      {"vpn-node", "", "", false},           {"::1", "", "", false},           {"[::1]", "", "", false},
      {"[::1]x:1", "", "", false},           {"a]:1", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = core::api::SplitHostPort(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // Host and port are compared only when a split was expected and achieved.
    if (r.ok() && c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

// Trailing slashes are stripped from the base and leading ones from the download path, both at
// construction and in SetBaseURL.
TEST(ClientSettings, BaseAddressChangesAreWhole) {
  auto c = Client::NewClient("http://a.example///", "ua", "", "2.1", 0ms, "//p");
  EXPECT_EQ(c->BaseURL(), "http://a.example");
  EXPECT_EQ(c->awg_download_path(), "p");
  c->SetBaseURL("http://b.example//");
  EXPECT_EQ(c->BaseURL(), "http://b.example");

  // Readers see either address whole while another thread replaces it.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) c->SetBaseURL(i % 2 ? "http://first.example/" : "http://second.example.long/");
  });
  for (int i = 0; i < 20000; ++i) {
    std::string b = c->BaseURL();
    // b.example is also allowed, for reads made before the writer's first store.
    ASSERT_TRUE(b == "http://first.example" || b == "http://second.example.long" || b == "http://b.example") << b;
  }
  stop = true;
  writer.join();
}

}  // namespace
