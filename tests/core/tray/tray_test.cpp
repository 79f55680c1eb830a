// Tray logic over a recording host. The real appindicator host is exercised against a real
// StatusNotifierWatcher in tests/shell.
#include "core/tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace core::tray {
namespace {

using namespace std::chrono_literals;

// Records what the tray asks of the notification area; its loop runs queued clicks on the tray thread.
class RecordingHostTestDouble : public shell::TrayHost {
 public:
  // Shared by the test and the host double, and guarded throughout by mu. cv wakes the loop for a
  // queued click or a quit, and wakes the test once ready is set.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;  // "icon:<first byte>", "tooltip:<text>", "item:<label>", "separator"
    std::vector<std::pair<std::string, std::function<void()>>> items;
    std::function<void()> on_click;
    // Clicks queued by the test, which the loop runs one at a time, in order.
    std::deque<std::function<void()>> queue;
    bool quit = false;
    int quit_calls = 0;
    bool ready = false;
    bool fail_run = false;
    // The thread that ran the loop, so tests can check where callbacks ran.
    std::thread::id loop_thread;
  };
  explicit RecordingHostTestDouble(std::shared_ptr<State> s) : s_(std::move(s)) {}

  base::Result<void> Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    {
      std::lock_guard l(s_->mu);
      // There are two early exits. fail_run makes Run fail, as a host without a session bus would.
      // A Quit that came before Run returns at once without calling on_ready, which
      // StopBeforeStartEndsTheLoopAtOnce needs.
      if (s_->fail_run) return base::errors::New("no session bus");
      if (s_->quit) return {};
      s_->loop_thread = std::this_thread::get_id();
    }
    // on_ready is called without the lock because the tray sets its icon, tooltip and menu through
    // this double, whose methods lock mu, and std::mutex cannot be locked twice by one thread.
    on_ready();
    {
      std::lock_guard l(s_->mu);
      s_->ready = true;
    }
    s_->cv.notify_all();
    std::unique_lock l(s_->mu);
    for (;;) {
      // quit is checked before the queue, so clicks still queued after a Quit are dropped.
      s_->cv.wait(l, [&] { return s_->quit || !s_->queue.empty(); });
      if (s_->quit) break;
      auto fn = std::move(s_->queue.front());
      s_->queue.pop_front();
      // The lock is released while a click runs, since the click may call back into the host.
      l.unlock();
      fn();
      l.lock();
    }
    l.unlock();
    on_exit();
    return {};
  }
  // Records only the first byte, since MakeDeps' icons begin with 'C' and 'D'. at(0) throws on an
  // empty icon, so the empty-icons case passing shows the tray skips SetIcon when it has no icon.
  void SetIcon(const Bytes& ico) override { Record("icon:" + std::string(1, char(ico.at(0)))); }
  void SetTooltip(const std::string& text) override { Record("tooltip:" + text); }
  void AddMenuItem(const std::string& label, std::function<void()> on_click) override {
    std::lock_guard l(s_->mu);
    s_->calls.push_back("item:" + label);
    s_->items.emplace_back(label, std::move(on_click));
  }
  void AddSeparator() override { Record("separator"); }
  void SetOnClick(std::function<void()> on_click) override {
    std::lock_guard l(s_->mu);
    s_->on_click = std::move(on_click);
  }
  void Quit() override {
    {
      std::lock_guard l(s_->mu);
      s_->quit = true;
      // Counts every Quit, so the concurrent-stop test can check that only one reached the host.
      ++s_->quit_calls;
    }
    s_->cv.notify_all();
  }

 private:
  void Record(std::string c) {
    std::lock_guard l(s_->mu);
    s_->calls.push_back(std::move(c));
  }
  std::shared_ptr<State> s_;
};

// A scripted status source: answers the list in order, then its last entry forever.
struct Script {
  std::mutex mu;
  std::vector<std::string> statuses;
  size_t next = 0;
  std::condition_variable cv;
  std::string Get() {
    std::lock_guard l(mu);
    // The index is clamped to the last answer while next keeps counting, so WaitCalls sees every
    // read. statuses must not be empty.
    std::string s = statuses[std::min(next, statuses.size() - 1)];
    ++next;
    cv.notify_all();
    return s;
  }
  void WaitCalls(size_t n) {
    std::unique_lock l(mu);
    // Waits up to 5 s for at least n reads.
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return next >= n; })) << "status read only " << next << " times";
  }
};

Deps MakeDeps() {
  Deps d;
  d.IconConnected = {'C', 0, 0};
  d.IconDisconnected = {'D', 0, 0};
  d.AppTitle = "brenvoapp";
  d.ShowLabel = "Открыть";
  d.QuitLabel = "Выйти";
  return d;
}

void WaitReady(RecordingHostTestDouble::State& s) {
  std::unique_lock l(s.mu);
  // ready is set only after on_ready has returned, so the menu is built and the first status
  // applied by then.
  ASSERT_TRUE(s.cv.wait_for(l, 5s, [&] { return s.ready; }));
}

std::vector<std::string> StatusCalls(RecordingHostTestDouble::State& s) {
  std::lock_guard l(s.mu);
  std::vector<std::string> out;
  for (auto& c : s.calls)
    if (c.rfind("icon:", 0) == 0 || c.rfind("tooltip:", 0) == 0) out.push_back(c);
  return out;
}

struct StatusCase {
  const char* name;
  std::vector<std::string> statuses;  // answers of GetStatus: the ready read, then the poll's reads
  bool with_icons;
  std::vector<std::string> want;  // icon and tooltip updates in order
};
// Test names and failure messages show the case by its name.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class TrayStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(TrayStatusTest, IconAndTooltipFollowStatus) {
  const auto& tc = GetParam();
  auto state = std::make_shared<RecordingHostTestDouble::State>();
  Script script;
  script.statuses = tc.statuses;
  {
    // The tray lives only in this block, so its thread is stopped and joined before the updates
    // are checked and before script, whose Get it calls, goes away.
    Tray tray(std::make_unique<RecordingHostTestDouble>(state), 2ms);
    Deps d = MakeDeps();
    // The comma operator clears both icons in one statement.
    if (!tc.with_icons) d.IconConnected.clear(), d.IconDisconnected.clear();
    d.GetStatus = [&] { return script.Get(); };
    tray.Start(d);
    WaitReady(*state);
    // Every scripted answer read, and a few more polls of the final one (which must change nothing).
    script.WaitCalls(tc.statuses.size() + 5);
    tray.Stop();
  }
  EXPECT_EQ(StatusCalls(*state), tc.want);
}

// The tooltip is the app title, an em dash, and the state.
const std::string kC = "tooltip:brenvoapp — Connected";
const std::string kD = "tooltip:brenvoapp — Disconnected";

// Only the exact lower-case "connected" gives the C icon; any other text, "Connected" included,
// shows D. An update is sent whenever the text changes, even when icon and tooltip stay the same,
// as each_text_change_applied shows. Repeating the same text sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayStatusTest,
    ::testing::Values(
        StatusCase{"connected", {"connected"}, true, {"icon:C", kC}},
        StatusCase{"disconnected", {"disconnected"}, true, {"icon:D", kD}},
        StatusCase{"connecting_is_grey", {"connecting"}, true, {"icon:D", kD}},
        StatusCase{"error_is_grey", {"error"}, true, {"icon:D", kD}},
        StatusCase{"unknown_text_is_grey", {"Connected"}, true, {"icon:D", kD}},
        StatusCase{"no_change_no_update", {"connected", "connected", "connected"}, true, {"icon:C", kC}},
        StatusCase{"each_text_change_applied", {"connecting", "disconnected", "error"}, true,
                   {"icon:D", kD, "icon:D", kD, "icon:D", kD}},
        StatusCase{"connect_then_disconnect", {"disconnected", "connecting", "connected", "disconnected"}, true,
                   {"icon:D", kD, "icon:D", kD, "icon:C", kC, "icon:D", kD}},
        StatusCase{"change_right_after_ready", {"connected", "disconnected"}, true, {"icon:C", kC, "icon:D", kD}},
        StatusCase{"empty_icons_keep_tooltip", {"disconnected", "connected"}, false, {kD, kC}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrayTest, WithoutGetStatusShowsDisconnected) {
  auto state = std::make_shared<RecordingHostTestDouble::State>();
  Tray tray(std::make_unique<RecordingHostTestDouble>(state), 2ms);
  tray.Start(MakeDeps());
  WaitReady(*state);
  // 20 ms spans several polls, and none of them may add an update.
  std::this_thread::sleep_for(20ms);
  tray.Stop();
  EXPECT_EQ(StatusCalls(*state), (std::vector<std::string>{"icon:D", kD}));
}

TEST(TrayTest, MenuEntriesAndClicksRunOnTheTrayThread) {
  auto state = std::make_shared<RecordingHostTestDouble::State>();
  std::atomic<int> shown = 0, quit = 0;
  std::thread::id show_thread, quit_thread;
  Tray tray(std::make_unique<RecordingHostTestDouble>(state));
  Deps d = MakeDeps();
  d.OnShow = [&] { show_thread = std::this_thread::get_id(), ++shown; };
  d.OnQuit = [&] { quit_thread = std::this_thread::get_id(), ++quit; };
  tray.Start(d);
  WaitReady(*state);
  {
    std::lock_guard l(state->mu);
    std::vector<std::string> menu;
    for (auto& c : state->calls)
      if (c.rfind("item:", 0) == 0 || c == "separator") menu.push_back(c);
    EXPECT_EQ(menu, (std::vector<std::string>{"item:Открыть", "separator", "item:Выйти"}));
    ASSERT_EQ(state->items.size(), 2u);
    ASSERT_TRUE(state->on_click);
    state->queue.push_back(state->items[0].second);
    state->queue.push_back(state->items[1].second);
    // items[0] is the Open entry, items[1] the Quit entry, and on_click the icon click. shown must
    // reach 2, so a click on the icon shows the window just as the Open entry does.
    state->queue.push_back(state->on_click);
  }
  state->cv.notify_all();
  // Polls for at most 500 × 2 ms = 1 s.
  for (int i = 0; i < 500 && (shown < 2 || quit < 1); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(quit, 1);
  EXPECT_EQ(show_thread, state->loop_thread);
  EXPECT_EQ(quit_thread, state->loop_thread);
  tray.Stop();
}

TEST(TrayTest, AbsentCallbacksAreSkipped) {
  auto state = std::make_shared<RecordingHostTestDouble::State>();
  Tray tray(std::make_unique<RecordingHostTestDouble>(state));
  tray.Start(MakeDeps());
  WaitReady(*state);
  // These Deps have no OnShow or OnQuit, so each callback must do nothing. They run here on the
  // test thread with mu held.
  std::lock_guard l(state->mu);
  for (auto& [label, fn] : state->items) fn();
  state->on_click();
}

TEST(TrayTest, StopIsIdempotentAndConcurrent) {
  auto state = std::make_shared<RecordingHostTestDouble::State>();
  {
    Tray tray(std::make_unique<RecordingHostTestDouble>(state), 1ms);
    tray.Start(MakeDeps());
    WaitReady(*state);
    std::vector<std::thread> stoppers;
    // Eight Stop calls race; then one more call and the destructor follow, and still just one Quit
    // may reach the host.
    for (int i = 0; i < 8; ++i) stoppers.emplace_back([&] { tray.Stop(); });
    for (auto& t : stoppers) t.join();
    tray.Stop();
  }  // the destructor stops once more and joins
  EXPECT_EQ(state->quit_calls, 1);
}

TEST(TrayTest, StopBeforeStartEndsTheLoopAtOnce) {
  auto state = std::make_shared<RecordingHostTestDouble::State>();
  Tray tray(std::make_unique<RecordingHostTestDouble>(state));
  tray.Stop();
  tray.Start(MakeDeps());  // the host's Run sees the earlier Quit and returns without an icon
}

class CaptureSink : public base::log::Sink {
 public:
  void Write(std::string_view entry) override {
    std::lock_guard l(mu);
    text += entry;
  }
  std::mutex mu;
  std::string text;
};

TEST(TrayTest, HostFailureIsLoggedNotFatal) {
  auto sink = std::make_shared<CaptureSink>();
  auto old = base::log::GetOutput();
  // The old output is put back only after the tray has been destroyed.
  base::log::SetOutput(sink);
  auto state = std::make_shared<RecordingHostTestDouble::State>();
  state->fail_run = true;
  {
    Tray tray(std::make_unique<RecordingHostTestDouble>(state));
    tray.Start(MakeDeps());
  }  // the destructor joins the tray thread, which has logged by then
  base::log::SetOutput(old);
  // The logged line carries a startup prefix followed by the host's own error text.
  EXPECT_NE(sink->text.find("[startup] tray icon not shown: no session bus"), std::string::npos) << sink->text;
}

}  // namespace
}  // namespace core::tray
