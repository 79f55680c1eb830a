// A stand-in for the window shell's runtime (there is no window in unit tests): records the
// window calls and events it receives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/runtime.h"

namespace core::testing_support {

// Each window, clipboard, event, quit and browser call is written as one string in calls_ and
// performs no action, so a test can compare the ordered list of calls afterwards.
class RuntimeTestDouble : public shell::Runtime {
 public:
  const base::Context& Context() const override { return ctx_; }
  void WindowUnminimise() override { Record("unminimise"); }
  void WindowShow() override { Record("show"); }
  void WindowMinimise() override { Record("minimise"); }
  void WindowHide() override { Record("hide"); }
  // The flag picks one of two labels, so switching on and switching off appear as different
  // entries.
  void WindowSetAlwaysOnTop(bool on) override { Record(on ? "on-top" : "not-on-top"); }
  // Always returns an empty Error, so the code under test carries on as though the copy succeeded.
  base::Error ClipboardSetText(const std::string& text) override {
    Record("clipboard " + text);
    return {};
  }
  // The event name and its JSON arguments are joined by one space into a single entry.
  void EventsEmit(const std::string& name, const std::string& args_json) override { Record(name + " " + args_json); }
  void Quit() override { Record("quit"); }
  void BrowserOpenURL(const std::string& url) override { Record("browser " + url); }

  // Returns a copy taken under the lock, so a test can read it while other threads are still
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void Record(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  base::Context ctx_ = base::Context::Background();
  // Guards calls_; both Record and calls() take it, so recording and reading cannot race.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace core::testing_support
