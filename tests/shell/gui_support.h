// Support for the GUI tests: child processes with their own folders, the report file the test
// programs write, and a StatusNotifierWatcher that stands in for a desktop's tray host.
#pragma once

#include <gio/gio.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.h"

namespace guitest {

using namespace std::chrono_literals;

// Calls `done` until it answers true or `limit` has passed; answers its last answer. The limit is generous:
// a loaded two-core machine can take seconds to start WebKit's processes.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Why the GUI tests cannot run here, or empty when they can (an X display is set).
std::string SkipReason();

// A fresh folder tree for one program instance: data/, run/ (0700), home/ and the report file.
struct Dirs {
  Dirs();
  ~Dirs();
  std::string root, data, run, home, report, log;
  // Environment overrides that keep the instance inside these folders.
  std::vector<std::pair<std::string, std::string>> Env() const;
};

class Child {
 public:
  // Starts argv[0] with the current environment plus `env` (an empty value removes the variable);
  // standard output and error go to `log`.
  Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
        const std::string& log);
  ~Child();  // kills and reaps a child still running
  pid_t pid() const { return pid_; }
  bool Alive();
  // The exit status, or none if it is still running after `limit` (-signal when killed).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Lines "key<TAB>value" that the test programs append.
std::multimap<std::string, std::string> ReadReport(const std::string& path);
// The first value of `key`, waiting for it.
std::optional<std::string> WaitReport(const std::string& path, const std::string& key, std::chrono::milliseconds limit);
std::vector<std::string> ReportValues(const std::string& path, const std::string& key);
std::string ReadFile(const std::string& path);

// Owns org.kde.StatusNotifierWatcher on the session bus and records the items that register.
class SniWatcher {
 public:
  SniWatcher();
  ~SniWatcher();
  bool owned() const { return owned_; }
  // The first registered item: (bus name, object path).
  std::optional<std::pair<std::string, std::string>> WaitItem(std::chrono::milliseconds limit);

 private:
  static void Method(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool owned_ = false;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> items_;
};

// A tray item seen over the bus.
struct TrayItem {
  std::string bus, path;
  std::optional<std::string> Property(const char* name);  // a string or object path property
  // Menu entries in order: labels, "-" for separators, with their ids.
  std::vector<std::pair<int, std::string>> Menu();
  bool ClickMenu(int id);
  bool SecondaryActivate();
};

// The children of process `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent);

using testing_support::FreePort;

// A WebKitWebDriver on a port of its own, started with `env`.
class Driver {
 public:
  Driver(const std::vector<std::pair<std::string, std::string>>& env, const std::string& log);
  nlohmann::json Post(const std::string& path, const nlohmann::json& body);
  // A session whose browser is `binary` with `args`; empty when none comes about within `wait`.
  std::string NewSession(const std::string& binary, const std::vector<std::string>& args,
                         std::chrono::seconds wait);
  // The first element matching a CSS selector, or empty.
  std::string Find(const std::string& session, const std::string& css);
  nlohmann::json Click(const std::string& session, const std::string& element);
  // Runs an asynchronous script (its last argument is the callback) and answers its value.
  nlohmann::json ExecuteAsync(const std::string& session, const std::string& script);
  void EndSession(const std::string& session);
  // The browser program the driver started (0 when none runs).
  pid_t Browser() {
    auto kids = ChildrenOf(child_->pid());
    return kids.empty() ? 0 : kids.front();
  }
  // Ends the browser program, if it still runs.
  void KillBrowser() {
    for (pid_t p : ChildrenOf(child_->pid())) ::kill(p, SIGKILL);
  }

 private:
  int port_;
  httplib::Client client_;
  std::unique_ptr<Child> child_;
};

}  // namespace guitest
