// Looks at and pokes X11 windows of other processes, for the GUI tests and the start-up benchmark:
// finding a program's top-level window, its state and hints, WM_DELETE_WINDOW, pointer input
// (XTest) and screenshots.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xprobe {

struct WindowInfo {
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;  // position on the screen
  std::string title;                        // _NET_WM_NAME, else WM_NAME
  bool undecorated = false;                 // _MOTIF_WM_HINTS asks for no decorations
};

class Probe {
 public:
  // Opens $DISPLAY; null when it cannot.
  static std::unique_ptr<Probe> Open();
  ~Probe();

  // Top-level windows of process `pid` (by _NET_WM_PID), optionally with this exact title.
  std::vector<Window> WindowsOf(pid_t pid, const std::string& title = "");
  // Waits until such a window is shown (a program may have unmapped windows of the same title).
  std::optional<Window> WaitWindow(pid_t pid, const std::string& title, std::chrono::milliseconds limit);

  WindowInfo Info(Window w);
  // Waits until the window's viewable state is `viewable`.
  bool WaitViewable(Window w, bool viewable, std::chrono::milliseconds limit);

  // Sends WM_PROTOCOLS/WM_DELETE_WINDOW, as a window manager's close button does.
  void SendDelete(Window w);

  // Pointer input through XTest, in screen coordinates.
  void MoveTo(int x, int y);
  void Button(int button, bool down);

  // The screen contents under the window, as RGB rows; empty when it cannot be read.
  struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
    uint32_t At(int x, int y) const;  // 0xRRGGBB
    bool Uniform() const;             // one colour everywhere
    bool SavePNG(const std::string& path) const;
  };
  Image Capture(Window w);

  ::Display* display() { return dpy_; }

 private:
  explicit Probe(::Display* d) : dpy_(d) {}
  std::optional<std::string> StringProperty(Window w, const char* name);
  ::Display* dpy_;
};

}  // namespace xprobe
