// The real program (products/brenvoapp, with its built page) under Xvfb: its window, a bridge
// round trip started by a click in its page, closing, a second launch, the tray, and
// WebKitWebDriver.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "gui_support.h"
#include "x11_probe.h"

namespace {

using namespace std::chrono_literals;
using guitest::Child;
using guitest::Dirs;

constexpr auto kPageLimit = 60s;

// The program as installed in the folders of `d` (APPDATA/brenvoapp/brenvoapp): a copy started
// from anywhere else installs itself and hands over to the installed copy as soon as its page loads.
std::string Installed(const Dirs& d) {
  std::filesystem::path exe = std::filesystem::path(d.data) / "brenvoapp" / "brenvoapp";
  if (!std::filesystem::exists(exe)) {
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(BRENVOAPP, exe);
  }
  return exe.string();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = guitest::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (!std::filesystem::exists(std::string(BRENVO_PAGE_DIST) + "/index.html"))
      GTEST_SKIP() << "the page is not built (frontend/dist); scripts/build builds it";
    probe_ = xprobe::Probe::Open();
    ASSERT_TRUE(probe_) << "cannot open the X display";
    std::filesystem::create_directories(SHELL_TEST_ARTIFACTS);
  }

  std::unique_ptr<Child> Launch(const Dirs& d, std::vector<std::string> args = {}) {
    args.insert(args.begin(), Installed(d));
    return std::make_unique<Child>(args, d.Env(), d.log);
  }

  Window MainWindow(const Child& c) {
    auto w = probe_->WaitWindow(c.pid(), "brenvoapp", 30s);
    EXPECT_TRUE(w) << "no window titled brenvoapp";
    return w.value_or(0);
  }

  // Waits until the page has painted: two equal captures that are not one colour.
  xprobe::Probe::Image WaitPainted(Window w) {
    xprobe::Probe::Image last;
    guitest::Eventually(
        [&] {
          auto now = probe_->Capture(w);
          bool settled = !now.rgb.empty() && !now.Uniform() && now.rgb == last.rgb;
          last = std::move(now);
          if (!settled) std::this_thread::sleep_for(200ms);
          return settled;
        },
        kPageLimit);
    return last;
  }

  std::unique_ptr<xprobe::Probe> probe_;
};

// Centre of the close button: the rightmost bright mark in the title bar's top row.
std::pair<int, int> CloseButton(const xprobe::Probe::Image& img) {
  int right = -1;
  for (int y = 0; y < 60; ++y)
    for (int x = img.width - 1; x > right; --x)
      if ((img.At(x, y) & 0xff) > 0x90) right = x;
  int left = right, top = 60, bottom = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = std::max(0, right - 24); x <= right; ++x)
      if ((img.At(x, y) & 0xff) > 0x90) left = std::min(left, x), top = std::min(top, y), bottom = std::max(bottom, y);
  return {(left + right) / 2, (top + bottom) / 2};
}

TEST_F(ProgramTest, WindowPageRoundTripCloseSecondLaunchAndTrayQuit) {
  guitest::SniWatcher watcher;  // a tray host on the session bus
  ASSERT_TRUE(watcher.owned());
  Dirs d;
  auto app = Launch(d);
  Window w = MainWindow(*app);
  ASSERT_NE(w, 0u) << guitest::ReadFile(d.log);
  auto info = probe_->Info(w);
  EXPECT_TRUE(info.viewable);
  EXPECT_EQ(info.width, 460);
  EXPECT_EQ(info.height, 720);
  EXPECT_TRUE(info.undecorated);
  EXPECT_EQ(info.title, "brenvoapp");

  auto shot = WaitPainted(w);
  std::string png = std::string(SHELL_TEST_ARTIFACTS) + "/brenvoapp.png";
  ASSERT_TRUE(shot.SavePNG(png)) << "the page never painted";
  std::printf("screenshot: %s\n", png.c_str());

  // The close button: the page logs the click through the bound LogUI, then hides the window.
  auto [bx, by] = CloseButton(shot);
  ASSERT_GT(bx, 300) << "no close button found in the title bar";
  probe_->MoveTo(info.x + bx, info.y + by);
  std::this_thread::sleep_for(100ms);
  probe_->Button(1, true);
  probe_->Button(1, false);
  EXPECT_TRUE(probe_->WaitViewable(w, false, 10s)) << "the close button did not hide the window";
  EXPECT_TRUE(guitest::Eventually(
      [&] { return guitest::ReadFile(d.log).find("[ui] click close window") != std::string::npos; }))
      << guitest::ReadFile(d.log);
  EXPECT_TRUE(app->Alive());

  // A second launch brings the hidden window back and ends with status 0.
  auto second = Launch(d);
  EXPECT_EQ(second->Wait(30s), 0) << guitest::ReadFile(d.log);
  EXPECT_TRUE(probe_->WaitViewable(w, true, 10s)) << "the second launch did not show the window";

  // WM_DELETE_WINDOW (a window manager's close) hides as well; the program stays.
  probe_->SendDelete(w);
  EXPECT_TRUE(probe_->WaitViewable(w, false, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app->Alive());

  // The tray: product title with the status, the native menu texts, and quitting ends the program.
  auto reg = watcher.WaitItem(20s);
  ASSERT_TRUE(reg) << "the tray item never registered; log:\n" << guitest::ReadFile(d.log);
  guitest::TrayItem item{reg->first, reg->second};
  EXPECT_EQ(item.Property("Title"), "brenvoapp — Disconnected");
  auto menu = item.Menu();
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].second, "Открыть");
  EXPECT_EQ(menu[2].second, "Выйти");
  EXPECT_TRUE(item.ClickMenu(menu[2].first));
  EXPECT_EQ(app->Wait(10s), 0) << "the tray's quit entry did not end the program";
}

TEST_F(ProgramTest, WebDriverDrivesAClickAndABridgeCallOnlyWithTheFlag) {
  if (!std::filesystem::exists("/usr/bin/WebKitWebDriver")) GTEST_SKIP() << "WebKitWebDriver is not installed";
  {
    // Without --automation the program is not driven: no session comes about.
    Dirs d;
    guitest::Driver driver(d.Env(), d.root + "/driver.log");
    EXPECT_EQ(driver.NewSession(Installed(d), {}, 10s), "");
    driver.KillBrowser();
  }

  Dirs d;
  guitest::Driver driver(d.Env(), d.root + "/driver.log");
  std::string sid = driver.NewSession(Installed(d), {"--automation"}, 60s);
  ASSERT_NE(sid, "") << guitest::ReadFile(d.root + "/driver.log");

  // The title bar's second row shows the version answered by the bound GetAppVersion.
  nlohmann::json line = driver.ExecuteAsync(sid, R"(
      const done = arguments[arguments.length - 1];
      location.hash = '#/login';
      const started = Date.now();
      (function poll() {
        const el = document.querySelector('[data-testid="build-line"]');
        if (el && el.textContent.startsWith('v: ')) return done(el.textContent);
        if (Date.now() - started > 20000) return done('no build line');
        setTimeout(poll, 50);
      })();)");
  EXPECT_TRUE(line.is_string() && line.get<std::string>().rfind("v: " BRENVO_VERSION, 0) == 0) << line.dump();
  if (auto w = probe_->WaitWindow(driver.Browser(), "brenvoapp", 5s)) {
    std::string png = std::string(SHELL_TEST_ARTIFACTS) + "/brenvoapp-login.png";
    EXPECT_TRUE(WaitPainted(*w).SavePNG(png));
    std::printf("screenshot: %s\n", png.c_str());
  }

  // A driven click on the minimise button: the page logs it through the bound LogUI. (The close
  // button would hide the window, and the driver waits in vain for a hidden page to paint.)
  std::string hide = driver.Find(sid, "button[aria-label='Свернуть окно']");
  ASSERT_NE(hide, "");
  driver.Click(sid, hide);
  // The driver's browser writes to the driver's output.
  EXPECT_TRUE(guitest::Eventually(
      [&] { return guitest::ReadFile(d.root + "/driver.log").find("[ui] click hide window") != std::string::npos; }, 10s))
      << guitest::ReadFile(d.root + "/driver.log");

  driver.EndSession(sid);
  driver.KillBrowser();
}

TEST_F(ProgramTest, UninstallAsksFirstAndClosingTheBoxCancels) {
  Dirs d;
  std::string exe = Installed(d);
  Child app({exe, "--uninstall"}, d.Env(), d.log);
  auto w = probe_->WaitWindow(app.pid(), "brenvoapp", 30s);
  ASSERT_TRUE(w) << "no confirmation box titled brenvoapp: " << guitest::ReadFile(d.log);
  std::string png = std::string(SHELL_TEST_ARTIFACTS) + "/uninstall-confirm.png";
  EXPECT_TRUE(WaitPainted(*w).SavePNG(png));
  std::printf("screenshot: %s\n", png.c_str());
  probe_->SendDelete(*w);
  EXPECT_EQ(app.Wait(10s), 0);
  EXPECT_NE(guitest::ReadFile(d.log).find("[uninstall] cancelled by user"), std::string::npos) << guitest::ReadFile(d.log);
  EXPECT_TRUE(std::filesystem::exists(exe));
}

TEST_F(ProgramTest, WithoutADisplayTheProgramLogsAndExitsWithStatusOne) {
  Dirs d;
  auto env = d.Env();
  env.insert(env.end(), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  Child app({BRENVOAPP}, env, d.log);
  EXPECT_EQ(app.Wait(30s), 1);
  EXPECT_NE(guitest::ReadFile(d.log).find("cannot open display"), std::string::npos) << guitest::ReadFile(d.log);
}

}  // namespace
