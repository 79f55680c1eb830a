// A small program around the window shell for the shell's tests: the test page, a catalogue of
// test operations, and the real tray. What the page reports is appended to the --report file.
//
//   shell_testhost --data DIR --runtime DIR --report FILE [--status-file FILE] [--id ID] [--automation]
//                  [--scenario browser,clipboard] [--icon-connected ICO --icon-disconnected ICO] [--no-tray]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "core/tray/tray.h"
#include "shell/file_tree.h"
#include "shell/tray_host.h"
#include "shell/window.h"
#include "testpage.h"

namespace {

using base::json::Dom;

// Runs the window shell around an embedded test page and answers the page's bridge calls by method
// name, appending what the page reports to a file the tests read. main parses the flags, builds
// shell::Options whose callbacks reach the shared Host only through a weak pointer, and blocks in
// shell::RunWindow until the window ends. on_startup stores the runtime under mu, emits two events
// before the page can have loaded, reports startup and, unless --no-tray is given, starts a tray
// whose status is the first line of the status file. After RunWindow returns, main drops the tray
// first and then the runtime.
struct Host {
  std::string report_path;
  std::string status_path;
  std::string scenario;  // extra steps the page takes (--scenario browser,clipboard)
  // Guards runtime, and also keeps Report lines from different threads from interleaving.
  base::Mutex mu;
  std::shared_ptr<shell::Runtime> runtime GUARDED_BY(mu);
  std::unique_ptr<core::tray::Tray> tray;

  base::Mutex barrier_mu;
  base::CondVar barrier_cv;
  // Counts every Barrier call that has arrived, over the life of the process; nothing resets it.
  int inside GUARDED_BY(barrier_mu) = 0;

  // The stream is opened per line and closed on return, so each line is flushed and readable by a
  // test while the program still runs.
  void Report(const std::string& key, const std::string& value) {
    base::MutexLock l(mu);
    std::ofstream out(report_path, std::ios::app);
    out << key << '\t' << value << '\n';
  }

  // Hands out a copy of the pointer so callers use the runtime without holding mu; it is empty
  // until on_startup has run.
  std::shared_ptr<shell::Runtime> Runtime() {
    base::MutexLock l(mu);
    return runtime;
  }

  // Does nothing before startup; always-on-top is set and then cleared, so the window ends up not
  // on top.
  void Focus() {
    auto rt = Runtime();
    if (!rt) return;
    rt->WindowUnminimise();
    rt->WindowShow();
    rt->WindowSetAlwaysOnTop(true);
    rt->WindowSetAlwaysOnTop(false);
  }

  // Only the first line counts; a missing file, an empty first line or no --status-file all give
  // "disconnected".
  std::string Status() {
    std::ifstream in(status_path);
    std::string s;
    std::getline(in, s);
    return s.empty() ? "disconnected" : s;
  }

  // Results are JSON text; text(i) gives argument i only when it is a string, otherwise "", so
  // Report with no arguments writes an empty key and value.
  base::Result<std::string> Call(std::string_view method, const Dom& args) {
    auto text = [&](size_t i) { return i < args.size() && args[i].is_string() ? args[i].get<std::string>() : ""; };
    if (method == "Echo") return args.dump();
    if (method == "Fail") return base::errors::New(text(0));
    if (method == "Report") {
      Report(text(0), text(1));
      return std::string("null");
    }
    if (method == "Barrier") {
      int want = args.empty() ? 1 : args[0].get<int>();
      base::MutexLock l(barrier_mu);
      ++inside;
      barrier_cv.notify_all();
      // wait_for releases barrier_mu while waiting, so the other calls can enter; with four calls
      // wanting 4, the fourth makes inside 4 and wakes all, while fewer than four arriving within
      // 5 s makes each waiter fail.
      bool met = barrier_cv.wait_for(barrier_mu, std::chrono::seconds(5), [&]() REQUIRES(barrier_mu) { return inside >= want; });
      if (!met) return base::Errorf("barrier: only %d of %d calls ran at once", inside, want);
      return std::string("true");
    }
    if (method == "Emit") {
      // From a thread of its own, as the backend's watcher would.
      std::string name = text(0), payload = args.size() > 1 ? args[1].dump() : "[]";
      auto rt = Runtime();
      // Joined before the call answers, so the emit runs on another thread yet has finished when
      // the page gets its reply.
      std::thread([rt, name, payload] {
        if (rt) rt->EventsEmit(name, payload);
      }).join();
      return std::string("null");
    }
    if (method == "Clipboard") {
      auto rt = Runtime();
      if (base::Error err = rt->ClipboardSetText(text(0))) return err;
      return std::string("null");
    }
    if (method == "OpenURL") {
      Runtime()->BrowserOpenURL(text(0));
      return std::string("null");
    }
    if (method == "Scenario") {
      Dom names = Dom::array();
      std::stringstream ss(scenario);
      // Splits --scenario on commas and skips empty pieces: "browser,,clipboard" gives
      // ["browser","clipboard"], and no flag gives [].
      for (std::string name; std::getline(ss, name, ',');)
        if (!name.empty()) names.push_back(name);
      return names.dump();
    }
    if (method == "Focus") {
      Focus();
      return std::string("null");
    }
    if (method == "Quit") {
      Runtime()->Quit();
      return std::string("null");
    }
    return base::Errorf("unknown method %q", method);
  }
};

// The first match that has a following value wins; a name that is the last argument falls back.
std::string Arg(int argc, char** argv, const std::string& name, const std::string& fallback = "") {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

bool Flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == name) return true;
  return false;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a missing file or empty path gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  auto host = std::make_shared<Host>();
  // Without --report, reports go to /dev/null.
  host->report_path = Arg(argc, argv, "--report", "/dev/null");
  host->status_path = Arg(argc, argv, "--status-file");
  host->scenario = Arg(argc, argv, "--scenario");
  std::string id = Arg(argc, argv, "--id", "shelltest");
  base::log::SetFlags(0);

  shell::Options o;
  o.title = id;
  o.width = 460;
  o.height = 720;
  o.frameless = true;
  o.resizable = false;
  o.hide_on_close = true;
  o.assets = shell::FileTree(TestPageFiles());
  // The callbacks reach the host through a weak pointer: the host owns the tray and the runtime,
  // which own these callbacks, and a strong pointer there would keep all of them alive for good.
  std::weak_ptr<Host> weak = host;
  o.call = [weak](std::string_view method, const Dom& args) -> base::Result<std::string> {
    auto h = weak.lock();
    if (!h) return base::Errorf("test host is gone");
    return h->Call(method, args);
  };
  o.single_instance_id = id + "-desktop-single-instance";
  // Runs in the first copy when another starts with the same single-instance id.
  o.on_second_instance = [weak] {
    if (auto h = weak.lock()) {
      h->Report("second_instance", "1");
      h->Focus();
    }
  };
  o.on_startup = [weak, id, argc, argv](std::shared_ptr<shell::Runtime> rt) {
    auto host = weak.lock();
    if (!host) return;
    {
      base::MutexLock l(host->mu);
      host->runtime = rt;
    }
    // Sent before the page may have loaded: delivered once it has.
    rt->EventsEmit("startup_event", "[\"early\"]");
    rt->EventsEmit("malformed_event", "not json");
    host->Report("startup", "1");
    // With --no-tray the tray stays null, so on_shutdown skips Stop.
    if (Flag(argc, argv, "--no-tray")) return;
    host->tray = std::make_unique<core::tray::Tray>(shell::NewTrayHost(id));
    core::tray::Deps d;
    d.IconConnected = ReadFile(Arg(argc, argv, "--icon-connected"));
    d.IconDisconnected = ReadFile(Arg(argc, argv, "--icon-disconnected"));
    d.AppTitle = id;
    d.ShowLabel = "Открыть";
    d.QuitLabel = "Выйти";
    d.GetStatus = [weak] {
      auto h = weak.lock();
      return h ? h->Status() : std::string();
    };
    d.OnShow = [weak] {
      if (auto h = weak.lock()) h->Focus();
    };
    // Holds the runtime weakly, not the host, and quits only while the runtime still exists.
    d.OnQuit = [weak_rt = std::weak_ptr<shell::Runtime>(rt)] {
      if (auto r = weak_rt.lock()) r->Quit();
    };
    host->tray->Start(std::move(d));
  };
  o.on_shutdown = [weak] {
    auto h = weak.lock();
    if (!h) return;
    if (h->tray) h->tray->Stop();
    h->Report("shutdown", "1");
  };

  shell::WindowSettings ws;
  ws.data_dir = Arg(argc, argv, "--data");
  ws.runtime_dir = Arg(argc, argv, "--runtime");
  ws.automation = Flag(argc, argv, "--automation");
  ws.background = "#202020";
  // Any error from the shell is logged and the process exits with status 1.
  if (base::Error err = shell::RunWindow(o, ws)) {
    base::log::Printf("%v", err);
    return 1;
  }
  // The tray goes before the runtime; runtime is cleared under mu as its guard requires.
  host->tray.reset();
  base::MutexLock l(host->mu);
  host->runtime.reset();
  return 0;
}
