// Load against real HTTP servers on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "http/client.h"
#include "http/loopback_server.h"
#include "routing/internal.h"
#include "routing/routing.h"

namespace routing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

std::vector<std::string> Texts(const std::vector<Ipv4Prefix>& list) {
  std::vector<std::string> out;
  for (const Ipv4Prefix& p : list) out.push_back(p.String());
  return out;
}

// Serves fixed replies by path and counts requests. Paths carry the test's name, so that lists
// cached by earlier tests of this process never match.
class RouteServer {
 public:
  RouteServer() {
    // Every GET is counted and its User-Agent recorded before the lookup, so requests to
    // unregistered paths also show up in Hits.
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      base::MutexLock lock(mu_);
      ++hits_[req.path];
      user_agents_.push_back(req.get_header_value("User-Agent"));
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        return;
      }
      // The reply is copied and the lock dropped before waiting on the gate, so a held reply
      // blocks neither other requests nor the test's own Serve and Hits calls.
      Reply reply = it->second;
      lock.Unlock();
      if (reply.gate) reply.gate->Wait();
      res.status = reply.status;
      res.set_content(reply.body, "text/plain");
    });
    // One request per connection: the process-wide default client keeps no connection open
    // that would hold the server's shutdown until its keep-alive timeout.
    server_.server().set_keep_alive_max_count(1);
    server_.Start();
  }

  // Answers GET `name` with `status` and `body`; `gate` holds the reply until opened.
  std::string Serve(const std::string& name, int status, std::string body, testing_http::Gate* gate = nullptr) {
    base::MutexLock lock(mu_);
    // Serving the same name again replaces the earlier reply.
    replies_[Path(name)] = Reply{status, std::move(body), gate};
    return Url(name);
  }
  // Builds the address without registering a reply, so fetching it yields 404.
  std::string Url(const std::string& name) const { return server_.url() + Path(name); }
  int Hits(const std::string& name) {
    base::MutexLock lock(mu_);
    // A name that was never requested reads as zero.
    return hits_[Path(name)];
  }
  std::vector<std::string> UserAgents() {
    base::MutexLock lock(mu_);
    return user_agents_;
  }

 private:
  // The gate is not owned and must outlive any request that waits on it.
  struct Reply {
    int status;
    std::string body;
    testing_http::Gate* gate;
  };
  // Reads the current test at call time, so it must be called while a test is running.
  static std::string Path(const std::string& name) {
    return "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
  }
  testing_http::LoopbackServer server_;
  base::Mutex mu_;
  std::map<std::string, Reply> replies_ GUARDED_BY(mu_);
  std::map<std::string, int> hits_ GUARDED_BY(mu_);
  std::vector<std::string> user_agents_ GUARDED_BY(mu_);
};

// The duplicate line is kept on purpose: the loaded list keeps it as its third prefix.
const char kZone[] = "# country\n5.16.0.0/13\n31.28.0.0/16\n5.16.0.0/13\n";

TEST(Load, FirstGoodSourceWinsAndIsCachedForTheSameSourceList) {
  RouteServer srv;
  std::string missing = srv.Url("local.json");  // 404
  std::string zone = srv.Serve("ru.zone", 200, kZone);
  http::Client client;
  std::vector<std::string> builtin = {missing, zone};

  // Arguments are the context, an explicit source list (empty here), a client and the built-in
  // list; the 404 source is tried first and skipped.
  auto first = loadFrom(base::Context::Background(), {}, &client, builtin);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Source, "network");
  EXPECT_THAT(Texts(first->Prefixes), ElementsAre("5.16.0.0/13", "31.28.0.0/16", "5.16.0.0/13"));
  EXPECT_EQ(srv.Hits("local.json"), 1);
  EXPECT_EQ(srv.Hits("ru.zone"), 1);
  // Both requests, the failed one and the good one, carry the same User-Agent.
  EXPECT_THAT(srv.UserAgents(), ElementsAre("awg-velmora-bypass/1.0", "awg-velmora-bypass/1.0"));

  // Same (empty) source list: answered from the cache without a request.
  auto second = loadFrom(base::Context::Background(), {}, &client, builtin);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Source, "cache");
  EXPECT_EQ(second->Prefixes, first->Prefixes);
  // The explicit list that equals the built-in one shares its key; another list does not.
  auto explicit_same = loadFrom(base::Context::Background(), builtin, nullptr, {});
  ASSERT_TRUE(explicit_same.ok());
  EXPECT_EQ(explicit_same->Source, "cache");
  EXPECT_EQ(srv.Hits("ru.zone"), 1);

  // A one-element list differs from the built-in pair, so it gets its own cache key and fetches
  // again.
  auto other = loadFrom(base::Context::Background(), {zone}, &client, builtin);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->Source, "network");
  EXPECT_EQ(srv.Hits("ru.zone"), 2);
}

TEST(Load, EverySourceFailingGivesTheBundledListAnewEachTime) {
  RouteServer srv;
  // Each entry fails in a different way: error status, no content, blank or empty bodies, a list
  // with no prefixes, one bad line rejecting the whole list, objects without hostnames, a refused
  // connection, an unparsable URL and an empty one.
  std::vector<std::string> sources = {
      srv.Serve("error", 500, "5.16.0.0/13\n"),
      srv.Serve("no-content", 204, ""),
      srv.Serve("blank", 200, " \r\n\t\n"),
      srv.Serve("empty-array", 200, "[]"),
      srv.Serve("comments-only", 200, "# nothing yet\n"),
      srv.Serve("one-bad-entry", 200, "5.16.0.0/13\n5.16.0.0/33\n"),
      srv.Serve("no-hostname", 200, R"([{"ip": "5.16.0.0/13"}])"),
      "http://127.0.0.1:" + std::to_string(testing_http::ClosedPort()) + "/refused",
      "http://[::1/malformed",
      "",
  };
  auto bundled = ParsePrefixList(BundledSnapshot());
  ASSERT_TRUE(bundled.ok());
  for (int round = 1; round <= 2; ++round) {
    auto r = Load(base::Context::Background(), sources);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Source, "bundled");
    // The fallback is the parsed bundled snapshot itself.
    EXPECT_EQ(r->Prefixes, *bundled);
    // Every reachable source is hit once per round, so the fallback is not cached and each load
    // tries the network again.
    for (const char* name : {"error", "no-content", "blank", "empty-array", "comments-only", "one-bad-entry", "no-hostname"})
      EXPECT_EQ(srv.Hits(name), round) << name;
  }
}

TEST(Load, ReadsJSONSourcesAndOnlyTheFirst8MiB) {
  RouteServer srv;
  // 8 MiB of valid text (one prefix, then comment lines), then a line that would reject the list.
  const size_t cap = 8 << 20;
  std::string body = "77.88.0.0/18\n";
  // Fills the body with comment lines of at most 1024 bytes until it is exactly 8 MiB.
  while (body.size() < cap) {
    size_t line = std::min<size_t>(1024, cap - body.size());
    // A line needs at least two bytes, for the hash and the newline. With 1025 bytes left, a
    // 1024-byte line would leave 1, so 1023 is written instead and the last line takes the
    // remaining 2.
    if (cap - body.size() - line == 1) line -= 1;  // never leave a one-byte remainder
    body += "#" + std::string(line - 2, 'x') + "\n";
  }
  ASSERT_EQ(body.size(), cap);
  // Only text past the cap would fail to parse, so a successful load proves that the rest is not
  // read.
  body += "not a prefix\n";
  std::string big = srv.Serve("big.zone", 200, body);
  std::string json = srv.Serve("local.json", 200, R"([{"hostname": "10.1.2.3/8"}, {"hostname": "5.44.0.0/14"}])");

  auto r = Load(base::Context::Background(), {big});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Source, "network");
  EXPECT_THAT(Texts(r->Prefixes), ElementsAre("77.88.0.0/18"));

  auto j = Load(base::Context::Background(), {srv.Url("missing"), json});
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->Source, "network");
  EXPECT_THAT(Texts(j->Prefixes), ElementsAre("10.0.0.0/8", "5.44.0.0/14"));
}

TEST(Load, CallersDeadlineBoundsTheWholeLoad) {
  RouteServer srv;
  testing_http::Gate gate;  // never opened while Load runs
  std::vector<std::string> sources = {srv.Serve("slow-1", 200, kZone, &gate), srv.Serve("slow-2", 200, kZone, &gate)};
  // Allows 300 ms for the whole load, far less than the held replies.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto r = Load(ctx, sources);
  auto took = std::chrono::steady_clock::now() - start;
  // The gate opens only after Load returns, so the held handler threads can then finish and the
  // server can stop.
  cancel();
  gate.Open();
  ASSERT_TRUE(r.ok());
  // When the deadline cuts both sources short, the bundled list is returned instead of an error.
  EXPECT_EQ(r->Source, "bundled");
  // The replies are held for 20 seconds; the load gives up with the deadline.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(Load, DefaultsAreTheBuildSettings) {
  ASSERT_EQ(BuiltinSources().size(), 2u);
  EXPECT_THAT(BuiltinSources()[0], EndsWith("amnezia/local.json"));
  EXPECT_THAT(BuiltinSources()[1], EndsWith("ipblocks/data/countries/ru.zone"));
  // The default client gives each request 15 seconds.
  EXPECT_EQ(defaultClient().options().timeout, std::chrono::seconds(15));
}

TEST(BundledSnapshot, IsTheCRLFListOfThirtyFourPrefixes) {
  std::string_view text = BundledSnapshot();
  EXPECT_EQ(text.size(), 738u);
  size_t lines = 0, comments = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string_view::npos) << "last line has no line end";
    // A line must be non-empty so that the character before its newline still belongs to it.
    ASSERT_GT(nl, pos);
    ASSERT_EQ(text[nl - 1], '\r') << "line " << lines + 1 << " does not end in CR LF";
    if (text[pos] == '#') ++comments;
    ++lines;
    pos = nl + 1;
  }
  // 37 lines less 3 comments is 34, the number of prefixes parsed below, so the snapshot has no
  // blank lines.
  EXPECT_EQ(lines, 37u);
  EXPECT_EQ(comments, 3u);
  auto list = ParsePrefixList(text);
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_THAT(Texts(*list),
              ElementsAre("5.16.0.0/13", "5.44.0.0/14", "5.100.192.0/18", "31.13.144.0/21", "31.28.0.0/16", "37.9.0.0/17",
                          "46.17.0.0/16", "77.37.128.0/17", "77.75.0.0/17", "77.222.128.0/17", "80.65.0.0/17",
                          "81.19.64.0/18", "82.138.0.0/16", "83.220.224.0/19", "84.201.128.0/17", "85.234.32.0/19",
                          "85.234.112.0/20", "87.240.128.0/18", "89.108.64.0/18", "90.156.128.0/17", "91.211.0.0/16",
                          "93.170.64.0/19", "93.181.192.0/18", "94.100.176.0/20", "95.213.128.0/17", "109.68.184.0/21",
                          "109.72.32.0/20", "109.104.0.0/17", "178.154.128.0/17", "178.208.0.0/17", "185.71.0.0/22",
                          "188.234.0.0/16", "195.161.64.0/19", "217.69.128.0/20"));
}

}  // namespace
}  // namespace routing
