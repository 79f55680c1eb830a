// The window shell end to end: a real GTK window and WebKit page under Xvfb, a real session bus,
// the real appindicator tray against a StatusNotifierWatcher, and WebKitWebDriver.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "gui_support.h"
#include "x11_probe.h"

namespace {

using namespace std::chrono_literals;
using guitest::Child;
using guitest::Dirs;

// Starts shell_testhost as a child on the X display with fresh folders for each test, then checks
// what the page wrote to the report file, the window's attributes and pixels, the program's log,
// and the tray over the session bus. Launch always passes the data, runtime and report paths and
// both icons, then appends extra arguments and environment. WaitReady must come before reading
// other reports, since the page reports "ready" after them. MainWindow finds the window by process
// id and the host's default title shelltest.
constexpr auto kPageLimit = 60s;  // a first WebKit start on a loaded machine can be slow

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = guitest::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    probe_ = xprobe::Probe::Open();
    ASSERT_TRUE(probe_) << "cannot open the X display";
    // Screenshots saved by the tests go into this folder.
    std::filesystem::create_directories(SHELL_TEST_ARTIFACTS);
  }

  std::unique_ptr<Child> Launch(const Dirs& d, std::vector<std::string> extra = {},
                                std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv = {SHELL_TESTHOST,
                                     "--data", d.data, "--runtime", d.run, "--report", d.report,
                                     "--icon-connected", std::string(BRENVO_ICONS) + "/icon-connected.ico",
                                     "--icon-disconnected", std::string(BRENVO_ICONS) + "/icon-disconnected.ico"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto all = d.Env();
    all.insert(all.end(), env.begin(), env.end());
    return std::make_unique<Child>(argv, all, d.log);
  }

  // Waits for the page's "ready" report; the program's output on failure.
  void WaitReady(const Dirs& d) {
    auto ready = guitest::WaitReport(d.report, "ready", kPageLimit);
    ASSERT_TRUE(ready) << "the page did not finish; report:\n" << guitest::ReadFile(d.report) << "\nlog:\n"
                       << guitest::ReadFile(d.log);
  }

  Window MainWindow(const Child& c) {
    auto w = probe_->WaitWindow(c.pid(), "shelltest", 20s);
    EXPECT_TRUE(w) << "no window titled shelltest";
    // Gives 0 when no window appears within 20 s; callers assert it is non-zero.
    return w.value_or(0);
  }

  std::unique_ptr<xprobe::Probe> probe_;
};

TEST_F(WindowTest, PageMakesBridgeRoundTripsInAnUndecoratedWindow) {
  Dirs d;
  auto app = Launch(d);
  WaitReady(d);
  auto r = guitest::ReadReport(d.report);
  // The Echo method sends the argument array back unchanged.
  EXPECT_EQ(r.find("roundtrip")->second, R"(["ping",42,{"a":[1,null]}])");
  // Rejections carry the error text as a plain string.
  EXPECT_EQ(r.find("rejected")->second, R"({"rejected":"publicRequestID is empty","type":"string"})");
  // Rejections here come from the shell itself, before a call reaches the host's Call.
  EXPECT_EQ(r.find("malformed")->second, R"({"rejected":"invalid call: want an object with method and args","type":"string"})");
  EXPECT_EQ(r.find("unknown_runtime")->second,
            R"({"rejected":"unknown runtime call \"runtime.Nothing\"","type":"string"})");
  // Four calls that only return when all four run at the same time.
  EXPECT_EQ(r.find("concurrent")->second, R"({"ok":[true,true,true,true]})");
  // The content security policy keeps inline scripts and eval out.
  EXPECT_EQ(r.find("inline")->second, "false");
  EXPECT_EQ(r.find("eval")->second, "false");

  Window w = MainWindow(*app);
  ASSERT_NE(w, 0u);
  auto info = probe_->Info(w);
  EXPECT_TRUE(info.viewable);
  EXPECT_EQ(info.width, 460);
  EXPECT_EQ(info.height, 720);
  // Matches the host's options: 460 × 720, frameless.
  EXPECT_TRUE(info.undecorated);

  // The page paints after its last report: capture until that paint shows (or the limit passes).
  xprobe::Probe::Image shot;
  // Polls until both sample pixels show; the result is ignored so the shot is still saved, and the
  // checks below name whichever pixel is missing.
  guitest::Eventually([&] {
    shot = probe_->Capture(w);
    return !shot.rgb.empty() && shot.At(230, 600) == 0x20a040u && shot.At(300, 20) == 0x3050a0u;
  });
  ASSERT_FALSE(shot.rgb.empty());
  std::string png = std::string(SHELL_TEST_ARTIFACTS) + "/window.png";
  EXPECT_TRUE(shot.SavePNG(png));
  std::printf("screenshot: %s\n", png.c_str());
  EXPECT_EQ(shot.At(300, 20), 0x3050a0u) << "title bar not painted";
  EXPECT_EQ(shot.At(230, 600), 0x20a040u) << "page did not paint after its round trip";
}

TEST_F(WindowTest, EventsReachListenersWithTheirArguments) {
  Dirs d;
  auto app = Launch(d);
  WaitReady(d);
  std::vector<std::string> events;
  // Needs three event reports; the comparison ignores order. The "not json" payload emitted at
  // startup is dropped and logged instead of delivered.
  guitest::Eventually([&] { return (events = guitest::ReportValues(d.report, "event")).size() >= 3; });
  EXPECT_THAT(events, ::testing::UnorderedElementsAre(R"(["startup_event",["early"]])",
                                                      R"(["update_progress",["copy",30]])", R"(["awg_blocked",[]])"));
  EXPECT_NE(guitest::ReadFile(d.log).find(R"([shell] event "malformed_event" dropped)"), std::string::npos);
}

TEST_F(WindowTest, CloseHidesAndASecondLaunchShowsTheWindowAgain) {
  Dirs d;
  auto first = Launch(d);
  WaitReady(d);
  Window w = MainWindow(*first);
  ASSERT_NE(w, 0u);

  probe_->SendDelete(w);
  EXPECT_TRUE(probe_->WaitViewable(w, false, 5s)) << "WM_DELETE_WINDOW did not hide the window";
  // Gives the process time to exit if closing had ended it; no shutdown report shows the handler
  // did not run.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(first->Alive());
  EXPECT_TRUE(guitest::ReportValues(d.report, "shutdown").empty());

  // A second copy with the same id hands over and exits 0; one second_instance report and a single
  // startup report show it ran no shell of its own.
  auto second = Launch(d);
  EXPECT_EQ(second->Wait(20s), 0) << guitest::ReadFile(d.log);
  EXPECT_TRUE(probe_->WaitViewable(w, true, 5s)) << "the hidden window was not shown again";
  EXPECT_EQ(guitest::ReportValues(d.report, "second_instance").size(), 1u);
  EXPECT_EQ(guitest::ReportValues(d.report, "startup").size(), 1u) << "the second copy ran a shell of its own";

  // A session ending quits like the tray: the shutdown handler runs and the lock is released.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10s), 0);
  EXPECT_EQ(guitest::ReportValues(d.report, "shutdown").size(), 1u);
  // The single-instance socket, named from the id under the runtime folder, is gone after exit.
  EXPECT_FALSE(std::filesystem::exists(d.run + "/shelltest-desktop-single-instance.sock"));
}

TEST_F(WindowTest, LocalStorageLastsAcrossRestarts) {
  Dirs d;
  for (int run = 1; run <= 2; ++run) {
    // Removing the report first means WaitReport sees only this run; the second run reads 2 only
    // if local storage was kept under the data folder.
    std::filesystem::remove(d.report);
    auto app = Launch(d);
    WaitReady(d);
    EXPECT_EQ(guitest::WaitReport(d.report, "visits", 1s), std::to_string(run));
    app->Signal(SIGTERM);
    ASSERT_EQ(app->Wait(10s), 0);
  }
  EXPECT_TRUE(std::filesystem::is_directory(d.data + "/webview/data"));
}

TEST_F(WindowTest, OpensOnlyWebAndMailAddressesAndSetsTheClipboard) {
  Dirs d;
  std::string marker = d.root + "/opened";
  // Sets up a fake default browser in the test's home: the script appends its first argument to
  // marker, and the desktop entry and mimeapps.list make it the handler for http, https and
  // mailto.
  std::filesystem::create_directories(d.home + "/.local/share/applications");
  std::filesystem::create_directories(d.home + "/.config");
  std::string opener = d.root + "/fakebrowser";
  std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> " << marker << "\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  std::ofstream(d.home + "/.local/share/applications/fakebrowser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << opener << " %u\n"
      << "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
  std::ofstream(d.home + "/.config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=fakebrowser.desktop\n"
      << "x-scheme-handler/https=fakebrowser.desktop\nx-scheme-handler/mailto=fakebrowser.desktop\n";

  // The scenario turns on the page's browser and clipboard steps: two allowed addresses answer
  // null, two others are rejected.
  auto app = Launch(d, {"--scenario", "browser,clipboard"});
  WaitReady(d);
  auto opens = guitest::ReportValues(d.report, "open");
  EXPECT_THAT(opens, ::testing::ElementsAre(
                         R"({"url":"https://example.test/a?b=1","ok":null})",
                         R"({"url":"mailto:help@example.test","ok":null})",
                         R"({"url":"file:///etc/passwd","rejected":"only http, https and mailto addresses are opened","type":"string"})",
                         R"j({"url":"javascript:alert(1)","rejected":"only http, https and mailto addresses are opened","type":"string"})j"));
  guitest::Eventually([&] {
    std::string text = guitest::ReadFile(marker);
    return std::count(text.begin(), text.end(), '\n') >= 2;
  });
  std::this_thread::sleep_for(200ms);  // a third, wrong, address would have arrived by now
  std::string opened = guitest::ReadFile(marker);
  EXPECT_NE(opened.find("https://example.test/a?b=1\n"), std::string::npos) << opened << guitest::ReadFile(d.log);
  EXPECT_NE(opened.find("mailto:help@example.test\n"), std::string::npos) << opened;
  // Exactly two lines show the rejected addresses never reached the opener.
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 2) << opened;
  EXPECT_NE(guitest::ReadFile(d.log).find(R"(not opened in the browser (only http, https and mailto): "file:///etc/passwd")"),
            std::string::npos);

  EXPECT_EQ(guitest::ReportValues(d.report, "clipboard"), std::vector<std::string>{R"({"ok":null})"});
  // The test process starts GTK itself and reads the clipboard on the same display, where the
  // host's Clipboard call put the text.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_STREQ(text, "copied — text");
  g_free(text);
}

TEST_F(WindowTest, DraggingTheTitleBarMovesTheWindow) {
  Dirs d;
  auto app = Launch(d);
  WaitReady(d);
  Window w = MainWindow(*app);
  ASSERT_NE(w, 0u);
  auto before = probe_->Info(w);

  // Presses, pauses, then moves in ten steps of a tenth each, e.g. dx 120 moves 12 px per step,
  // and waits after releasing so the move settles.
  auto drag = [&](int from_x, int from_y, int dx, int dy) {
    probe_->MoveTo(before.x + from_x, before.y + from_y);
    std::this_thread::sleep_for(100ms);
    probe_->Button(1, true);
    std::this_thread::sleep_for(300ms);  // the page asks for the drag on mousedown
    for (int i = 1; i <= 10; ++i) {
      probe_->MoveTo(before.x + from_x + dx * i / 10, before.y + from_y + dy * i / 10);
      std::this_thread::sleep_for(30ms);
    }
    probe_->Button(1, false);
    std::this_thread::sleep_for(300ms);
  };

  drag(200, 20, 120, 60);  // on the title bar
  auto moved = probe_->Info(w);
  // Allows 3 px of slack in where the window lands.
  EXPECT_NEAR(moved.x, before.x + 120, 3);
  EXPECT_NEAR(moved.y, before.y + 60, 3);

  before = moved;
  drag(200, 400, 80, 80);  // on the page body: no drag
  auto still = probe_->Info(w);
  // A press on the body must leave the position exactly unchanged.
  EXPECT_EQ(still.x, before.x);
  EXPECT_EQ(still.y, before.y);
}

// Reads a PNG and answers the colour at its centre row, just left of the keyhole.
uint32_t IconColour(const std::string& path, int* width) {
  // Errors are not collected; an unreadable file just gives colour 0.
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!pb) return 0;
  *width = gdk_pixbuf_get_width(pb);
  // Points at row 16, column 9: the row offset is 16 × rowstride and the column offset is 9 ×
  // channels; the first three bytes are packed as 0xRRGGBB.
  const guchar* px = gdk_pixbuf_get_pixels(pb) + 16 * gdk_pixbuf_get_rowstride(pb) + 9 * gdk_pixbuf_get_n_channels(pb);
  uint32_t c = (uint32_t(px[0]) << 16) | (uint32_t(px[1]) << 8) | px[2];
  g_object_unref(pb);
  return c;
}

TEST_F(WindowTest, TrayShowsStatusBringsTheWindowBackAndQuits) {
  guitest::SniWatcher watcher;
  ASSERT_TRUE(watcher.owned()) << "cannot own org.kde.StatusNotifierWatcher on the session bus";
  Dirs d;
  std::string status = d.root + "/status";
  // The status file starts disconnected; the title is the id, a dash and the status capitalised.
  std::ofstream(status) << "disconnected\n";
  auto app = Launch(d, {"--status-file", status});
  WaitReady(d);
  Window w = MainWindow(*app);
  ASSERT_NE(w, 0u);

  auto reg = watcher.WaitItem(20s);
  ASSERT_TRUE(reg) << "the tray item never registered; log:\n" << guitest::ReadFile(d.log);
  guitest::TrayItem item{reg->first, reg->second};
  auto wait_title = [&](const std::string& want) {
    std::optional<std::string> t;
    guitest::Eventually([&] { return (t = item.Property("Title")) == want; });
    return t.value_or("<none>");
  };
  EXPECT_EQ(wait_title("shelltest — Disconnected"), "shelltest — Disconnected");
  // IconName holds a path to an image file, which IconColour reads.
  auto grey = item.Property("IconName").value_or("");
  int width = 0;
  EXPECT_EQ(IconColour(grey, &width), 0xA0A4A8u);
  EXPECT_EQ(width, 32);

  // Rewrites the status file's first line; the tray picks it up on its own, so the title is
  // polled.
  std::ofstream(status) << "connected\n";
  EXPECT_EQ(wait_title("shelltest — Connected"), "shelltest — Connected");
  auto blue = item.Property("IconName").value_or("");
  EXPECT_NE(blue, grey);
  EXPECT_EQ(IconColour(blue, &width), 0x5AC8FAu);

  auto menu = item.Menu();
  std::vector<std::string> labels;
  for (auto& [id, label] : menu) labels.push_back(label);
  // The "-" entry separates show at index 0 from quit at index 2.
  ASSERT_EQ(labels, (std::vector<std::string>{"Открыть", "-", "Выйти"}));

  // An icon click (the secondary activation) and the show entry both bring the hidden window back.
  probe_->SendDelete(w);
  ASSERT_TRUE(probe_->WaitViewable(w, false, 5s));
  EXPECT_TRUE(item.SecondaryActivate());
  EXPECT_TRUE(probe_->WaitViewable(w, true, 5s)) << "icon click did not show the window";
  probe_->SendDelete(w);
  ASSERT_TRUE(probe_->WaitViewable(w, false, 5s));
  EXPECT_TRUE(item.ClickMenu(menu[0].first));
  EXPECT_TRUE(probe_->WaitViewable(w, true, 5s)) << "the show entry did not show the window";

  EXPECT_TRUE(item.ClickMenu(menu[2].first));
  EXPECT_EQ(app->Wait(10s), 0) << "the quit entry did not end the program";
  EXPECT_EQ(guitest::ReportValues(d.report, "shutdown").size(), 1u);
}

TEST_F(WindowTest, APageProcessThatDiesIsReplacedOnce) {
  Dirs d;
  auto app = Launch(d, {"--no-tray"});
  WaitReady(d);
  // Kills each child of the host whose /proc comm begins "WebKitWebProces"; comm keeps at most 15
  // characters.
  auto kill_page = [&] {
    for (pid_t p : guitest::ChildrenOf(app->pid()))
      if (guitest::ReadFile("/proc/" + std::to_string(p) + "/comm").rfind("WebKitWebProces", 0) == 0) ::kill(p, SIGKILL);
  };
  kill_page();
  // A second ready report shows the page loaded again in a new process.
  EXPECT_TRUE(guitest::Eventually([&] { return guitest::ReportValues(d.report, "ready").size() == 2; }, kPageLimit))
      << guitest::ReadFile(d.log);
  EXPECT_NE(guitest::ReadFile(d.log).find("[shell] page process crashed; reloading"), std::string::npos);
  // Dying again at once is not answered by another reload.
  kill_page();
  EXPECT_TRUE(guitest::Eventually(
      [&] { return guitest::ReadFile(d.log).find("page process crashed again; not reloading") != std::string::npos; }))
      << guitest::ReadFile(d.log);
  // After the second crash the host stays up without reloading.
  EXPECT_TRUE(app->Alive());
}

TEST_F(WindowTest, WithoutASessionBusTheTrayOnlyWarns) {
  Dirs d;
  // Points the session bus at a path where nothing listens, so the tray cannot start while the
  // page still does.
  auto app = Launch(d, {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d.root + "/no-bus"}});
  WaitReady(d);
  std::string log;
  guitest::Eventually([&] { return (log = guitest::ReadFile(d.log)).find("tray icon not shown") != std::string::npos; });
  EXPECT_NE(log.find("[startup] tray icon not shown: no session bus"), std::string::npos) << log;
  EXPECT_TRUE(app->Alive());
  app->Signal(SIGTERM);
  EXPECT_EQ(app->Wait(10s), 0);
}

}  // namespace
