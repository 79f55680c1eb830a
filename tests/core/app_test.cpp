/*
 * Tests SharedApp's accessors after its parts are injected through SharedAppTestPeer, with no
 * start-up, tunnel or window involved. It also tests the operation catalogue, the native strings
 * chosen for each product, and the shell options. RuntimeTestDouble records the calls it receives
 * as strings, which tests compare in order. Calls made before a runtime or client exists must do
 * nothing and must not fail.
 */
#include "core/app.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/operations.h"
#include "core/profiles.h"
#include "core/run.h"
#include "core/runtime_test_double.h"
#include "core/shared_app_test_peer.h"

namespace core {
namespace {

using testing_support::RuntimeTestDouble;

// A manager that is never used for a tunnel here: the accessors only pass it around.
class IdleManager : public tunnel::Manager {
 public:
  // Connect always returns an error; the other methods report a disconnected tunnel with interface
  // index 0.
  base::Error Connect(const base::Context&, const std::string&) override { return base::errors::New("not used"); }
  base::Error Disconnect(const base::Context&) override { return {}; }
  base::Result<tunnel::Status> GetStatus(const base::Context&) override { return tunnel::Status::kDisconnected; }
  base::Result<bool> IsConnected(const base::Context&) override { return false; }
  uint32_t TunnelInterfaceIndex() override { return 0; }
};

// GetActiveMgr falls back to the AmneziaWG manager when none has been set. ActiveMgrSnapshot
// returns only what SetActiveMgr stored, and setting nullptr brings the fallback back.
TEST(SharedApp, ActiveManagerFallsBackToAmneziaWGButTheSnapshotDoesNot) {
  SharedApp app("brenvoapp");
  EXPECT_EQ(app.orchestrator().GetActiveMgr(), nullptr);  // before start-up there is no manager at all
  auto awg = std::make_shared<IdleManager>();
  auto vless = std::make_shared<IdleManager>();
  // Injects the AmneziaWG manager first and the VLESS manager second.
  SharedAppTestPeer::SetManagers(app, awg, vless);
  EXPECT_EQ(app.orchestrator().GetActiveMgr(), awg);
  EXPECT_EQ(app.orchestrator().ActiveMgrSnapshot(), nullptr);
  app.orchestrator().SetActiveMgr(vless);
  EXPECT_EQ(app.orchestrator().GetActiveMgr(), vless);
  EXPECT_EQ(app.orchestrator().ActiveMgrSnapshot(), vless);
  app.orchestrator().SetActiveMgr(nullptr);
  EXPECT_EQ(app.orchestrator().GetActiveMgr(), awg);
  EXPECT_EQ(app.orchestrator().ActiveMgrSnapshot(), nullptr);
}

// Two of the four threads switch the active manager while all four read it. Each read must be one
// of the two managers, never null.
TEST(SharedApp, ActiveManagerIsSafeAcrossThreads) {
  SharedApp app("brenvoapp");
  auto a = std::make_shared<IdleManager>();
  auto b = std::make_shared<IdleManager>();
  SharedAppTestPeer::SetManagers(app, a, nullptr);
  // std::jthread joins on destruction, so every thread has finished when the test ends.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2) app.orchestrator().SetActiveMgr(i % 2 ? a : b);
        auto m = app.orchestrator().GetActiveMgr();
        EXPECT_TRUE(m == a || m == b);
      }
    });
}

// ApplyAPIBaseURL strips trailing slashes and updates only the clients that exist. A path in the
// base, such as /v1, is kept.
TEST(SharedApp, APIBaseURLGoesToEachClientWithoutTrailingSlashes) {
  SharedApp app("brenvoapp");
  app.ApplyAPIBaseURL("https://api.example//");  // no clients yet: nothing happens, nothing fails
  SharedAppTestPeer::api_client(app) = api::Client::NewClient("https://old.example", "ua", "dev", "2.1", {}, "");
  app.ApplyAPIBaseURL("https://api.example//");
  EXPECT_EQ(app.api_client()->BaseURL(), "https://api.example");
  SharedAppTestPeer::bypass_api_client(app) = api::Client::NewClient("https://old.example", "ua", "dev", "2.1", {}, "");
  app.ApplyAPIBaseURL("https://other.example/v1/");
  EXPECT_EQ(app.api_client()->BaseURL(), "https://other.example/v1");
  EXPECT_EQ(app.bypass_api_client()->BaseURL(), "https://other.example/v1");
}

// The expected order is unminimise, show, then set on top and clear it again.
TEST(SharedApp, FocusWindowDoesNothingBeforeStartupAndThenUnminimisesShowsAndRaises) {
  SharedApp app("brenvoapp");
  app.FocusWindow();  // no runtime yet: nothing happens, nothing fails
  auto rt = std::make_shared<RuntimeTestDouble>();
  SharedAppTestPeer::SetRuntime(app, rt);
  app.FocusWindow();
  EXPECT_EQ(rt->calls(), (std::vector<std::string>{"unminimise", "show", "on-top", "not-on-top"}));
}

TEST(SharedApp, EventsCarryTheirPayloadAsAJSONArray) {
  SharedApp app("brenvoapp");
  app.EmitEvent("update_progress", std::string("download"), 30);  // dropped: no page yet
  auto rt = std::make_shared<RuntimeTestDouble>();
  SharedAppTestPeer::SetRuntime(app, rt);
  app.EmitEvent("update_progress", std::string("download"), 30);
  app.EmitEvent("awg_config_refreshed");
  app.EmitEvent("install_error", std::string("failed to copy: <disk full>"));
  EXPECT_EQ(rt->calls(), (std::vector<std::string>{R"(update_progress ["download",30])", "awg_config_refreshed []",
                                                   R"(install_error ["failed to copy: \u003cdisk full\u003e"])"}));
}

// Every catalogue name occurs once, because a second insert of the same name returns false.
TEST(Catalogue, NamesAreUniqueAndCarryTheVersionAndTheLogLine) {
  std::set<std::string_view> names;
  for (const auto& op : Operations()) EXPECT_TRUE(names.insert(op.name).second) << op.name;
  EXPECT_TRUE(names.count("GetAppVersion"));
  EXPECT_TRUE(names.count("LogUI"));
  EXPECT_FALSE(names.count("Startup"));  // called by the shell, never by the page
}

// Names match with case: "getAppVersion" is unknown, and the error quotes the name asked for.
TEST(Catalogue, CallsByName) {
  SharedApp app("brenvoapp");
  auto v = CallOperation(app, "GetAppVersion", base::json::Dom::array());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, R"("1.1.0.75")");
  auto unknown = CallOperation(app, "getAppVersion", base::json::Dom::array());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), R"(unknown operation "getAppVersion")");
}

// Strings are chosen by exact identifier; ids that are unknown, differently cased or empty get the
// same fallback set.
TEST(Profiles, NativeStringsByExactIdentifierElseTheFallback) {
  struct Row {
    const char* product;
    const char* show;
    const char* quit;
  };
  for (const Row& r : {Row{"tarvix", "Aç", "Çıkış"}, Row{"brenvoapp", "Открыть", "Выйти"},
                       Row{"Tarvix", "Открыть", "Выйти"}, Row{"", "Открыть", "Выйти"}}) {
    SCOPED_TRACE(r.product);
    const NativeStrings& s = NativeStringsFor(r.product);
    EXPECT_EQ(s.TrayShow, r.show);
    EXPECT_EQ(s.TrayQuit, r.quit);
  }
  // UninstallPrompt keeps a %s placeholder for a name to be filled in later.
  EXPECT_EQ(NativeStringsFor("tarvix").UninstallPrompt,
            "%s kaldırılsın mı?\n\nTüm uygulama verileri (profil, ayarlar, anahtarlar) silinecek.");
  EXPECT_EQ(NativeStringsFor("brenvoapp").UninstallPrompt,
            "Удалить %s?\n\nВсе данные приложения (профиль, настройки, ключи) будут удалены.");
}

// ShellOptions fixes the window's size and behaviour and a single-instance id built from the
// product id. Its call hook reaches the catalogue, and a second instance focuses the window,
// starting with unminimise.
TEST(ShellOptions, WindowAndLockOfTheProduct) {
  auto app = std::make_shared<SharedApp>("brenvoapp");
  shell::Options o = ShellOptions("brenvoapp", shell::FileTree(), app);
  EXPECT_EQ(o.title, "brenvoapp");
  EXPECT_EQ(o.width, 460);
  EXPECT_EQ(o.height, 720);
  EXPECT_TRUE(o.frameless);
  EXPECT_FALSE(o.resizable);
  EXPECT_TRUE(o.hide_on_close);
  EXPECT_EQ(o.single_instance_id, "brenvoapp-desktop-single-instance");
  auto r = o.call("GetAppVersion", base::json::Dom::array());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"("1.1.0.75")");

  auto rt = std::make_shared<RuntimeTestDouble>();
  SharedAppTestPeer::SetRuntime(*app, rt);
  o.on_second_instance();
  EXPECT_EQ(rt->calls().front(), "unminimise");
}

}  // namespace
}  // namespace core
