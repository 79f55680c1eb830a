// What the shell offers the application while it runs: its context, window operations, clipboard,
// events to the page, quit and the default browser. The window shell and the headless shell each
// implement it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace shell {

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Done once the shell is shutting down.
  virtual const base::Context& Context() const = 0;

  virtual void WindowUnminimise() = 0;
  virtual void WindowShow() = 0;
  virtual void WindowMinimise() = 0;
  virtual void WindowHide() = 0;
  virtual void WindowSetAlwaysOnTop(bool on) = 0;

  virtual base::Error ClipboardSetText(const std::string& text) = 0;

  // Sends event `name` to the page; `args_json` is a JSON array of the payload values.
  virtual void EventsEmit(const std::string& name, const std::string& args_json) = 0;

  // Ends the shell's run (the shutdown handler then runs).
  virtual void Quit() = 0;

  virtual void BrowserOpenURL(const std::string& url) = 0;
};

}  // namespace shell
