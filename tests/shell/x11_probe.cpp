/*
 * Lets a test process find and drive top-level X11 windows of another process over one Xlib
 * display connection that Open makes and the destructor closes. WindowsOf lists root children
 * carrying a matching _NET_WM_PID, and WaitWindow and WaitViewable poll it or Info every 20 ms
 * until a deadline. Info gathers map state, screen rectangle, title and Motif decoration hints.
 * SendDelete, MoveTo and Button push events to the server and flush at once. Capture copies the
 * screen rectangle Info reports into an RGB Image, which can be sampled, checked for one colour or
 * written as PNG.
 */
#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <thread>

namespace xprobe {

namespace {

// Errors for windows that vanish between listing and querying are expected; ignore them.
int IgnoreErrors(::Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<Probe> Probe::Open() {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  // The error handler is process-wide and is set only once a display has opened.
  XSetErrorHandler(IgnoreErrors);
  return std::unique_ptr<Probe>(new Probe(d));
}

Probe::~Probe() { XCloseDisplay(dpy_); }

// Asks for up to 1024 32-bit units (4096 bytes); for an 8-bit string property n counts bytes, so
// the string holds exactly the returned text. Gives nullopt when the request fails or yields no
// data.
std::optional<std::string> Probe::StringProperty(Window w, const char* name) {
  Atom prop = XInternAtom(dpy_, name, False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, w, prop, 0, 1024, False, AnyPropertyType, &type, &format, &n, &after, &data) != Success ||
      !data)
    return std::nullopt;
  std::string s(reinterpret_cast<char*>(data), n);
  XFree(data);
  return s;
}

std::vector<Window> Probe::WindowsOf(pid_t pid, const std::string& title) {
  std::vector<Window> out;
  Window root = DefaultRootWindow(dpy_), parent, *children = nullptr;
  unsigned n = 0;
  // XQueryTree overwrites root with the tree's root; only direct children of the root are
  // examined, and the children array is freed after the loop.
  if (!XQueryTree(dpy_, root, &root, &parent, &children, &n)) return out;
  Atom pid_atom = XInternAtom(dpy_, "_NET_WM_PID", False);
  for (unsigned i = 0; i < n; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success ||
        !data)
      continue;
    // Xlib hands 32-bit property items back as C longs, so the value is read as a long; zero items
    // count as pid 0, which matches no real process.
    long wpid = count ? *reinterpret_cast<long*>(data) : 0;
    XFree(data);
    if (wpid != pid) continue;
    // GTK's client leader is an unmapped window of the same process naming itself as leader.
    Atom leader_atom = XInternAtom(dpy_, "WM_CLIENT_LEADER", False);
    data = nullptr;
    if (XGetWindowProperty(dpy_, children[i], leader_atom, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      Window leader = count ? *reinterpret_cast<Window*>(data) : 0;
      XFree(data);
      // A window naming itself as its leader is skipped; windows without the property are kept.
      if (leader == children[i]) continue;
    }
    // The title comparison costs an Info round trip, so it runs only when a title is given.
    if (!title.empty() && Info(children[i]).title != title) continue;
    out.push_back(children[i]);
  }
  if (children) XFree(children);
  return out;
}

std::optional<Window> Probe::WaitWindow(pid_t pid, const std::string& title, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The do-while checks at least once even for a zero limit, and a wait can run past the limit by
  // one 20 ms sleep plus the query time.
  do {
    for (Window w : WindowsOf(pid, title))
      if (Info(w).viewable) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

WindowInfo Probe::Info(Window w) {
  WindowInfo info;
  XWindowAttributes a{};
  if (XGetWindowAttributes(dpy_, w, &a)) {
    info.viewable = a.map_state == IsViewable;
    info.width = a.width;
    info.height = a.height;
    Window child;
    // Translating the origin (0,0) to the root gives the window's screen position; when the
    // attributes cannot be read, size and position stay 0 and viewable stays false.
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &info.x, &info.y, &child);
  }
  if (auto t = StringProperty(w, "_NET_WM_NAME")) info.title = *t;
  else if (auto t2 = StringProperty(w, "WM_NAME")) info.title = *t2;
  Atom hints = XInternAtom(dpy_, "_MOTIF_WM_HINTS", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, w, hints, 0, 5, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
      data) {
    const long* v = reinterpret_cast<const long*>(data);
    // flags bit 1: decorations field valid; decorations 0: none.
    info.undecorated = n >= 3 && (v[0] & 2) && v[2] == 0;
    XFree(data);
  }
  return info;
}

bool Probe::WaitViewable(Window w, bool viewable, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (Info(w).viewable == viewable) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void Probe::SendDelete(Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the X server delivers the event to the client that created the
  // window; the flush sends it now, since no reply will force it out.
  XSendEvent(dpy_, w, False, NoEventMask, &e);
  XFlush(dpy_);
}

void Probe::MoveTo(int x, int y) {
  // Screen -1 lets XTest use the current screen.
  XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  XFlush(dpy_);
}

void Probe::Button(int button, bool down) {
  // down true presses and false releases; the caller sends both to make a click.
  XTestFakeButtonEvent(dpy_, static_cast<unsigned>(button), down, CurrentTime);
  XFlush(dpy_);
}

Probe::Image Probe::Capture(Window w) {
  Image img;
  WindowInfo info = Info(w);
  if (!info.viewable || info.width <= 0 || info.height <= 0) return img;
  // Reading the root at the window's rectangle captures whatever is on screen there, including
  // anything covering the window.
  XImage* x = XGetImage(dpy_, DefaultRootWindow(dpy_), info.x, info.y, static_cast<unsigned>(info.width),
                        static_cast<unsigned>(info.height), AllPlanes, ZPixmap);
  if (!x) return img;
  img.width = info.width;
  img.height = info.height;
  img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
  for (int y = 0; y < img.height; ++y)
    for (int xx = 0; xx < img.width; ++xx) {
      unsigned long p = XGetPixel(x, xx, y);
      size_t o = (static_cast<size_t>(y) * img.width + xx) * 3;
      // Example: pixel 0x336699 with masks 0xff0000, 0x00ff00 and 0x0000ff gives bytes 0x33, 0x66,
      // 0x99.
      img.rgb[o] = static_cast<uint8_t>((p & x->red_mask) >> 16);
      img.rgb[o + 1] = static_cast<uint8_t>((p & x->green_mask) >> 8);
      img.rgb[o + 2] = static_cast<uint8_t>(p & x->blue_mask);
    }
  XDestroyImage(x);
  return img;
}

uint32_t Probe::Image::At(int x, int y) const {
  // Example: width 10, point (3,2) gives offset (2*10+3)*3 = 69. Coordinates are not checked
  // against the image size.
  size_t o = (static_cast<size_t>(y) * width + x) * 3;
  return (uint32_t(rgb[o]) << 16) | (uint32_t(rgb[o + 1]) << 8) | rgb[o + 2];
}

bool Probe::Image::Uniform() const {
  // Each pixel is compared with the first; an empty or one-pixel image counts as uniform.
  for (size_t i = 3; i < rgb.size(); i += 3)
    if (rgb[i] != rgb[0] || rgb[i + 1] != rgb[1] || rgb[i + 2] != rgb[2]) return false;
  return true;
}

bool Probe::Image::SavePNG(const std::string& path) const {
  if (rgb.empty()) return false;
  // The pixbuf wraps the vector's bytes without copying and with no destroy function, so the
  // vector keeps ownership; rows are width*3 bytes with no alpha.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                           nullptr, nullptr);
  bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

}  // namespace xprobe
