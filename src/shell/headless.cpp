/*
 * Runs the shell without a window: a loopback bridge serves the page and calls while the calling
 * thread waits on a self-pipe. RunHeadless creates the pipe, the bridge and a HeadlessRuntime
 * sharing both, installs SIGINT and SIGTERM handlers that write to the pipe, runs on_startup,
 * starts serving and prints the page address. It then blocks until a signal or Quit makes the pipe
 * readable. Shutdown restores the old handlers, cancels the runtime context, stops the bridge and
 * runs on_shutdown, in that order.
 */
#include "shell/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/log.h"

namespace shell {

namespace {

// Self-pipe woken by SIGINT, SIGTERM and Quit.
int g_wake_write = -1;

// Only write and errno are touched here, both usable in a signal handler; errno is restored so the
// interrupted code keeps its own value.
void OnSignal(int) {
  int saved = errno;
  // -1 outside RunHeadless's wait, so a signal arriving then writes nothing.
  if (g_wake_write >= 0) {
    char b = 1;
    // The pipe is nonblocking: a write into a full pipe fails, but a byte is already waiting, so
    // the wake-up still happens.
    [[maybe_unused]] ssize_t n = ::write(g_wake_write, &b, 1);
  }
  errno = saved;
}

// Owns the wake-up pipe and shares the bridge, so a component that keeps the runtime after the
// run has ended (a background thread emitting an event) touches nothing that is gone.
class HeadlessRuntime : public Runtime {
 public:
  HeadlessRuntime(std::shared_ptr<LoopbackBridge> bridge, int wake_read, int wake_write)
      : bridge_(std::move(bridge)), wake_read_(wake_read), wake_write_(wake_write) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~HeadlessRuntime() override {
    ::close(wake_read_);
    ::close(wake_write_);
  }

  const base::Context& Context() const override { return ctx_; }
  void Cancel() { cancel_(); }
  int wake_read() const { return wake_read_; }
  int wake_write() const { return wake_write_; }

  // There is no window: these do nothing.
  void WindowUnminimise() override {}
  void WindowShow() override {}
  void WindowMinimise() override {}
  void WindowHide() override {}
  void WindowSetAlwaysOnTop(bool) override {}

  base::Error ClipboardSetText(const std::string&) override {
    return base::errors::New("clipboard is not available in headless mode");
  }

  void EventsEmit(const std::string& name, const std::string& args_json) override { bridge_->Publish(name, args_json); }

  // Wakes the poll loop just as a signal does, and RunHeadless then shuts down.
  void Quit() override {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_, &b, 1);
  }

  void BrowserOpenURL(const std::string& url) override { base::log::Printf("[shell] open in browser: %s", url); }

 private:
  std::shared_ptr<LoopbackBridge> bridge_;
  int wake_read_;
  int wake_write_;
  base::Context ctx_;
  std::function<void()> cancel_;
};

}  // namespace

base::Error RunHeadless(const Options& options, const ListenAddress& listen, const std::string& token) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::errors::New("headless: cannot create the wake-up pipe");
  auto bridge = std::make_shared<LoopbackBridge>(options.call, options.assets, token);
  auto runtime = std::make_shared<HeadlessRuntime>(bridge, wake[0], wake[1]);
  // On failure the runtime's destructor closes both pipe ends when the last shared pointer goes.
  if (base::Error err = bridge->Listen(listen)) return err;

  // Set before the handlers are installed, so an early signal already finds the pipe.
  g_wake_write = runtime->wake_write();
  struct sigaction sa{}, old_int{}, old_term{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);

  // Start-up completes before the first call is served.
  if (options.on_startup) options.on_startup(runtime);
  bridge->Serve();
  base::log::Printf("[shell] headless: loopback bridge on 127.0.0.1:%d", bridge->port());

  // Printed as one line and flushed at once, so a reader of stdout gets the address without
  // waiting for the buffer.
  std::string line = bridge->PageAddress() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  for (;;) {
    pollfd p{runtime->wake_read(), POLLIN, 0};
    int n = ::poll(&p, 1, -1);
    // Any readable byte ends the wait; the byte itself is never read.
    if (n > 0) break;
    // EINTR from a signal is retried, while any other poll failure ends the wait as a quit would.
    if (n < 0 && errno != EINTR) break;
  }

  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  g_wake_write = -1;

  // Cancelling before Stop lets work tied to the runtime context see the cancellation while the
  // bridge still exists.
  runtime->Cancel();
  bridge->Stop();
  if (options.on_shutdown) options.on_shutdown();
  return {};
}

}  // namespace shell
