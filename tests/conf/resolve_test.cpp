/*
 * Tests ResolveHost, both against the system resolver and against a ResolverEnv whose lookup,
 * uptime, Internet check and sleep are scripted. The scripted runs count lookups, record each
 * requested sleep instead of waiting, and capture log lines. That way the retry rules can be
 * checked from counts alone, without real delays or network access.
 */
#include "conf/resolve.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/log.h"

namespace conf {
namespace {

using Kind = LookupResult::Kind;
using namespace std::chrono_literals;

TEST(ResolveTest, SystemResolverAnswersLiteralsAndLocalNames) {
  EXPECT_EQ(ResolveHost("127.0.0.1").value_or("error"), "127.0.0.1");
  EXPECT_EQ(ResolveHost("2001:db8::1").value_or("error"), "2001:db8::1");
  // /etc/hosts names localhost for both families: the IPv4 address wins.
  EXPECT_EQ(ResolveHost("localhost").value_or("error"), "127.0.0.1");
}

// Captures log lines.
class LogCapture : public base::log::Sink {
 public:
  void Write(std::string_view entry) override { lines.emplace_back(entry); }
  std::vector<std::string> lines;
};

struct Scripted {
  std::deque<Kind> answers;  // the last one repeats
  int calls = 0;
  std::vector<std::chrono::seconds> sleeps;
};

// lookup takes answers from the front, keeping the last one for all later calls. Each failure
// carries its call number, so the test can tell which failure ResolveHost returned. The lambdas
// hold s by reference, so s must outlive every use of the returned env.
ResolverEnv ScriptedEnv(Scripted& s, std::chrono::seconds uptime, bool internet) {
  ResolverEnv env;
  env.lookup = [&s](const std::string&) {
    ++s.calls;
    Kind k = s.answers.front();
    if (s.answers.size() > 1) s.answers.pop_front();
    if (k == Kind::kOk) return LookupResult{k, "192.0.2.1", {}};
    return LookupResult{k, "", base::errors::New("failure " + std::to_string(s.calls))};
  };
  env.uptime = [uptime] { return uptime; };
  env.internet_connected = [internet] { return internet; };
  env.sleep = [&s](std::chrono::seconds d) { s.sleeps.push_back(d); };
  return env;
}

TEST(ResolveTest, RetriesByTheRules) {
  const struct {
    const char* what;
    std::deque<Kind> answers;
    std::chrono::seconds uptime;
    bool internet;
    int calls;
    bool ok;
    const char* log;  // the first log line, if any
  } cases[] = {
      {"temporary failures, long up", {Kind::kTemporary}, 3600s, true, 10, false,
       "Temporary DNS error when resolving vpn.example.test, sleeping for 4 seconds\n"},
      {"temporary failures, just booted", {Kind::kTemporary}, 240s, true, 40, false, nullptr},
      {"temporary then found", {Kind::kTemporary, Kind::kTemporary, Kind::kOk}, 3600s, true, 3, true, nullptr},
      {"not found, just booted, offline", {Kind::kNotFound}, 100s, false, 40, false,
       "Host not found when resolving vpn.example.test, but no Internet connection available, sleeping for 4 seconds\n"},
      {"not found, just booted, online", {Kind::kNotFound}, 100s, true, 1, false, nullptr},
      {"not found, long up, offline", {Kind::kNotFound}, 241s, false, 1, false, nullptr},
      {"not found then found after boot", {Kind::kNotFound, Kind::kOk}, 10s, false, 2, true, nullptr},
      {"other failure", {Kind::kOther}, 10s, false, 1, false, nullptr},
  };
  auto capture = std::make_shared<LogCapture>();
  auto previous = base::log::GetOutput();
  const int flags = base::log::GetFlags();
  base::log::SetOutput(capture);
  // With flags 0, captured lines equal the expected text exactly. The previous output and flags
  // are put back after the loop.
  base::log::SetFlags(0);
  for (const auto& tc : cases) {
    capture->lines.clear();
    Scripted s{tc.answers};
    auto r = ResolveHost("vpn.example.test", ScriptedEnv(s, tc.uptime, tc.internet));
    EXPECT_EQ(s.calls, tc.calls) << tc.what;
    EXPECT_EQ(r.ok(), tc.ok) << tc.what;
    if (r.ok()) {
      EXPECT_EQ(*r, "192.0.2.1");
    } else {
      EXPECT_EQ(r.error().message(), "failure " + std::to_string(tc.calls)) << tc.what;  // the last failure
    }
    // A run of calls lookups means calls-1 waits of 4 seconds each and calls-1 log lines.
    EXPECT_EQ(s.sleeps, std::vector<std::chrono::seconds>(static_cast<size_t>(tc.calls - 1), 4s)) << tc.what;
    EXPECT_EQ(capture->lines.size(), static_cast<size_t>(tc.calls - 1)) << tc.what;
    if (tc.log) {
      ASSERT_FALSE(capture->lines.empty()) << tc.what;
      EXPECT_EQ(capture->lines[0], tc.log) << tc.what;
    }
  }
  base::log::SetOutput(previous);
  base::log::SetFlags(flags);
}

}  // namespace
}  // namespace conf
