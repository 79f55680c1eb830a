// The window shell's parts that need no display: the page address and browser address checks,
// and the worker pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/mutex.h"
#include "shell/window.h"
#include "shell/worker_pool.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

TEST(PagePathTest, AddressesMapToFilesOfThePage) {
  struct Case {
    const char* uri;
    std::optional<std::string> want;
  } cases[] = {
      {"app://main/index.html", "index.html"},
      {"app://main/", "index.html"},
      {"app://main", "index.html"},
      {"app://main/assets/index-1a2b.js", "assets/index-1a2b.js"},
      {"APP://Main/assets/a.css", "assets/a.css"},
      {"app://main/fonts/Wix%20Madefor.ttf", "fonts/Wix Madefor.ttf"},
      {"app://main/index.html?x=1#/login", "index.html"},
      {"app://main/%2e%2e/secret", "secret"},  // dot segments end at the root
      {"app://main/bad%zzescape", std::nullopt},
      {"app://other/index.html", std::nullopt},
      {"http://main/index.html", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"not an address", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PagePathFor(c.uri), c.want) << c.uri;
}

TEST(BrowserURLTest, OnlyWebAndMailAddressesOpen) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://brenvo.example/pay?x=1", true},
      {"http://brenvo.example", true},
      {"HTTPS://BRENVO.EXAMPLE/", true},
      {"mailto:support@brenvo.example", true},
      {"https://", false},
      {"http:///path-only", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"ftp://brenvo.example/file", false},
      {"app://main/index.html", false},
      {"brenvo.example", false},
      {" https://brenvo.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBrowserURLAllowed(c.url), c.allowed) << c.url;
}

TEST(WorkerPoolTest, CallsRunAtTheSameTime) {
  constexpr int kCalls = 8;
  base::Mutex mu;
  base::CondVar cv;
  int inside = 0, met = 0;  // under mu
  {
    WorkerPool pool;
    for (int i = 0; i < kCalls; ++i)
      pool.Submit([&] {
        base::MutexLock l(mu);
        ++inside;
        cv.notify_all();
        // Each call waits up to 5 s for all eight to be inside at once; met counts the calls that
        // saw it, so a pool running fewer than eight together leaves met short.
        if (cv.wait_for(mu, 5s, [&] { return inside == kCalls; })) ++met;
        cv.notify_all();
      });
    // The pool is destroyed only after this wait, when every call has finished or timed out.
    base::MutexLock l(mu);
    ASSERT_TRUE(cv.wait_for(mu, 10s, [&] { return met == kCalls; })) << "only " << inside << " ran at once";
  }
}

TEST(WorkerPoolTest, BeyondTheCapCallsQueue) {
  std::atomic<int> running = 0, most = 0, done = 0;
  {
    WorkerPool pool(2);
    for (int i = 0; i < 6; ++i)
      pool.Submit([&] {
        int now = ++running;
        // Raises most to now: on a failed exchange m is reloaded, and the loop stops once most is
        // already at least now, so most 1 and now 2 stores 2.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(20ms);
        --running;
        ++done;
      });
    // Polls up to 500 × 5 ms = 2.5 s; six 20 ms calls two at a time need about 60 ms.
    for (int i = 0; i < 500 && done < 6; ++i) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(done, 6);
  EXPECT_LE(most, 2);
}

}  // namespace
}  // namespace shell
