/*
 * Runs the tunnel helper process. RunHelper narrows the capabilities, sends all logging over the
 * socket, sends a hello, replays the journals left by an earlier helper and then reads command
 * frames until the program goes. CommandReader turns frames into requests, and Helper carries them
 * out by starting either the AmneziaWG runner or the VLESS core, while background threads send
 * adapter, exit and core log events over the shared Channel. When the loop ends, StopAll stops the
 * tunnel before the process exits.
 */
#include "tunnelhelper/server.h"

#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "tunnelhelper/locate.h"
#include "platform/environment.h"
#include "platform/netlink.h"
#include "tundev/tundev.h"
#include "tunnelhelper/protocol.h"
#include "tunnelservice/ringlog.h"
#include "tunnelservice/scripts.h"
#include "tunnelservice/service.h"
#include "tunnelservice/tunnel_manager.h"
#include "vless/core/engine.h"

namespace tunnelhelper {
namespace {

constexpr std::chrono::seconds kAdapterWait{60};
constexpr std::chrono::seconds kFinalStopWait{10};

// Frames to the program; sends from several threads, each frame one datagram.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  // Send failures are ignored, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Each
  // call is one datagram, so frames sent from different threads do not interleave.
  void Send(const Event& e) {
    std::string frame = EncodeEvent(e);
    (void)::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
  }

 private:
  int fd_;
};

// The helper's log: every entry goes to the program without the helper's prefix, which travels
// beside it.
class ChannelSink : public base::log::Sink {
 public:
  explicit ChannelSink(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  void Write(std::string_view entry) override {
    std::string prefix = base::log::Prefix();
    // The prefix is read at each write and cut off only when the entry starts with it. Trailing
    // newlines are dropped because each frame carries one line.
    if (entry.substr(0, prefix.size()) == prefix) entry.remove_prefix(prefix.size());
    while (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
    Event e;
    e.kind = EventKind::kLog;
    e.prefix = prefix;
    e.text = entry;
    ch_->Send(e);
  }

 private:
  std::shared_ptr<Channel> ch_;
};

std::string LinkKind(const std::string& ifname, bool* exists) {
  *exists = false;
  auto links = platform::netlink::ListLinks();
  // When the links cannot be listed, the interface counts as absent, which TunnelShapedChange
  // treats as undoable.
  if (!links) return "";
  for (const auto& l : *links)
    if (l.name == ifname) {
      *exists = true;
      return l.kind;
    }
  return "";
}

class Helper {
 public:
  explicit Helper(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  ~Helper() {
    // Unsubscribing comes before the join, because the forwarder loops until the subscription
    // yields no more entries.
    if (logs_) logs_->Unsubscribe();
    if (forwarder_.joinable()) forwarder_.join();
  }

  void Handle(const Request& req) {
    switch (req.kind) {
      case CommandKind::kStartAwg: return Result(StartAwg(req));
      case CommandKind::kStartVless: return Result(StartVless(req));
      case CommandKind::kStop: return Result(Stop());
      case CommandKind::kStatus: return StatusReply();
      case CommandKind::kConfigPart: return;
    }
  }
  void Result(const base::Error& err) {
    Event e;
    e.kind = EventKind::kResult;
    e.text = err ? err.message() : "";
    ch_->Send(e);
  }
  // Stops whatever runs and waits for the tunnel's end (the program has gone).
  void StopAll() {
    // The runner gets at most kFinalStopWait to end before the engine is shut down and the watcher
    // thread is joined.
    if (runner_ && runner_->IsRunning()) {
      (void)runner_->Stop();
      runner_->WaitDone(kFinalStopWait);
    }
    if (engine_) engine_->Shutdown();
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  base::Error StartAwg(const Request& req) {
    // Only one tunnel runs at a time: a running VLESS core or a runner that is still running
    // refuses the start.
    if (engine_running_) return base::errors::New("tunnel is already running");
    if (runner_ && runner_->IsRunning()) return base::errors::New("tunnel is already running");
    // The previous watcher must be joined before its std::thread is reassigned below, because
    // assigning to a joinable thread terminates the process.
    if (watcher_.joinable()) watcher_.join();
    // Leftover adapters of this name and the journal of a killed run are cleared before the new
    // runner creates its own.
    tundev::CleanupStaleAdapters(base::Context::Background(), req.tunnel_name);
    (void)tunnelservice::ProcessJournal().Replay();
    runner_ = std::make_shared<tunnelservice::TunnelManager>(req.config, req.tunnel_name);
    if (auto err = runner_->Start()) return err;
    // The thread holds its own copies of the channel and the runner, so it keeps working when
    // runner_ is replaced. It reports the interface index only if the adapter appears within
    // kAdapterWait. It then blocks until the tunnel ends and reports the exit code: the ExitCode's
    // value, kErrorWin32 for any other error, or 0 on success.
    watcher_ = std::thread([ch = ch_, runner = runner_, name = req.tunnel_name] {
      if (runner->WaitAdapter(kAdapterWait)) {
        Event e;
        e.kind = EventKind::kAdapter;
        e.number = tundev::LookupInterface(name);
        ch->Send(e);
      }
      base::Error err = runner->Wait();
      Event e;
      e.kind = EventKind::kExit;
      if (auto* code = base::errors::As<tunnelservice::ExitCode>(err)) e.number = code->code;
      else if (err) e.number = tunnelservice::kErrorWin32;
      ch->Send(e);
    });
    return {};
  }

  base::Error StartVless(const Request& req) {
    if (runner_ && runner_->IsRunning()) return base::errors::New("tunnel is already running");
    // The engine, its log subscription and the forwarder are made once and reused by later VLESS
    // starts.
    if (!engine_) {
      engine_ = std::make_unique<vless::core::Engine>(vless::core::Engine::DefaultJournalPath());
      logs_ = engine_->SubscribeLogs();
      forwarder_ = std::thread([ch = ch_, logs = logs_.get()] {
        while (auto ev = logs->Next()) {
          Event e;
          e.kind = EventKind::kCoreLog;
          e.level = ev->level;
          e.text = ev->text;
          ch->Send(e);
        }
      });
    }
    // A start while the core already runs is not refused here: the new configuration goes to
    // ParseAndApply, and a failure marks the core as not running.
    base::Error err = engine_->ParseAndApply(req.config);
    engine_running_ = !err;
    return err;
  }

  base::Error Stop() {
    // The VLESS core is stopped first when it runs. Otherwise the runner's own Stop result is
    // returned, and with nothing started the stop succeeds.
    if (engine_running_) {
      engine_->Shutdown();
      engine_->ResetTunSettings();
      engine_running_ = false;
      return {};
    }
    if (runner_) return runner_->Stop();
    return {};
  }

  void StatusReply() {
    Event e;
    e.kind = EventKind::kStatus;
    e.running = engine_running_ || (runner_ && runner_->IsRunning());
    // A zero wait only asks whether the adapter exists, without blocking the command loop.
    e.adapter = runner_ && runner_->WaitAdapter(std::chrono::milliseconds(0));
    if (e.adapter) e.number = tundev::LookupInterface(runner_->tunnel_name());
    ch_->Send(e);
  }

  std::shared_ptr<Channel> ch_;
  std::shared_ptr<tunnelservice::TunnelManager> runner_;
  std::thread watcher_;
  std::unique_ptr<vless::core::Engine> engine_;
  bool engine_running_ = false;
  std::unique_ptr<vless::LogSubscription> logs_;
  std::thread forwarder_;
};

}  // namespace

base::Error KeepTunnelCapabilities() {
  // This check comes first, so a helper without its file capabilities reports that cause rather
  // than a capset failure.
  if (!tunnelservice::IsElevated()) return base::errors::New("the tunnel helper has no CAP_NET_ADMIN (file capabilities not set)");
  // With no new privileges, nothing this process executes can gain capabilities through setuid or
  // file capabilities.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::Errorf("prctl(NO_NEW_PRIVS): %s", std::strerror(errno));
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return base::Errorf("capget: %s", std::strerror(errno));
  uint32_t keep = CAP_TO_MASK(CAP_NET_ADMIN) | CAP_TO_MASK(CAP_NET_RAW);  // both in the first word
  // Only those of the two bits that are actually permitted are kept, so a helper holding just
  // CAP_NET_ADMIN ends with only that one.
  uint32_t have = data[0].permitted & keep;
  for (auto& d : data) d = {};
  data[0].permitted = data[0].effective = have;
  if (::syscall(SYS_capset, &hdr, data) != 0) return base::Errorf("capset: %s", std::strerror(errno));
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  __user_cap_data_struct now[_LINUX_CAPABILITY_U32S_3] = {};
  // Reads the sets back and fails unless nothing beyond the kept bits is permitted and nothing is
  // inheritable.
  if (::syscall(SYS_capget, &hdr, now) != 0 || now[1].permitted != 0 || (now[0].permitted & ~keep) != 0 || now[0].inheritable != 0)
    return base::errors::New("unable to drop capabilities");
  return {};
}

bool TunnelShapedChange(const hoststate::JournalEntry& e) {
  using K = hoststate::JournalEntry::Kind;
  bool exists = false;
  switch (e.kind) {
    case K::kDnsFile:
      return true;  // written with this user's own file rights
    case K::kLink:
    case K::kAddress:
    case K::kResolvedLink: {
      std::string kind = LinkKind(e.ifname, &exists);
      // Links, addresses and per-link DNS are undone only for an interface that is gone or is a
      // TUN device.
      return !exists || kind == "tun";
    }
    case K::kRoute: {
      std::string kind = LinkKind(e.ifname, &exists);
      if (!exists || kind == "tun") return true;
      return e.route.dst.bits == e.route.dst.addr.len * 8;  // an endpoint's exclusion route
    }
  }
  return false;
}

int RunHelper(int fd, pid_t parent) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts: they all inherit it
  // Blocked signals are read from this descriptor in the poll loop. If it cannot be made, sfd is
  // -1 and only the socket is polled.
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  // The signal comes when the thread that started the helper ends; only a new parent process id
  // says that the program itself has gone.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  auto ch = std::make_shared<Channel>(fd);
  tunnelservice::KeepLogOutput();
  base::log::SetFlags(0);
  base::log::SetPrefix("");
  // Logging is switched to the channel before anything else logs, with an empty prefix and no
  // flags.
  base::log::SetOutput(std::make_shared<ChannelSink>(ch));
  // The hook permission is the machine's setting, never the caller's.
  ::unsetenv("BRENVO_MACHINE_SETTINGS");
  tunnelservice::ForbidScriptCommands();
  // The journals the program and later helpers find (HelperJournalPath), for both transports.
  ::setenv("BRENVO_TUNNEL_JOURNAL", HelperJournalPath().c_str(), 1);
  // The policy is set before the first replay below, so every replay undoes only tunnel-shaped
  // changes.
  hoststate::SetReplayPolicy(TunnelShapedChange);

  Event hello;
  hello.kind = EventKind::kHello;
  // A failure still sends the hello, carrying the reason, so the program learns why the helper
  // exits with status 1.
  if (auto err = KeepTunnelCapabilities()) {
    hello.text = err.message();
    ch->Send(hello);
    return 1;
  }
  ch->Send(hello);
  // What a helper killed before this one left behind (both transports' journals).
  (void)tunnelservice::ProcessJournal().Replay();
  (void)hoststate::Journal(vless::core::Engine::DefaultJournalPath()).Replay();

  Helper helper(ch);
  CommandReader reader;
  std::vector<char> buf(kMaxFrame + 1);
  // The parent may have ended before PR_SET_PDEATHSIG took effect. In that case the loop never
  // runs and the helper goes straight to StopAll.
  bool parent_gone = ::getppid() != parent;
  while (!parent_gone) {
    pollfd p[2] = {{fd, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(p, sfd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (sfd >= 0 && (p[1].revents & POLLIN)) {
      signalfd_siginfo si{};
      (void)!::read(sfd, &si, sizeof si);
      // SIGINT and SIGHUP end the loop at once; SIGTERM ends it only when the parent process id
      // has changed.
      if (::getppid() != parent || si.ssi_signo != SIGTERM) break;
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // The buffer is one byte larger than kMaxFrame, and MSG_TRUNC makes recv report a datagram's
    // full length, so an oversized frame shows up as n above kMaxFrame.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the program closed its end of the socket pair.
    if (n <= 0) break;
    if (static_cast<size_t>(n) > kMaxFrame) {
      // An oversized frame never reaches Feed, so the pending configuration is dropped here to
      // match Feed's own refusals.
      reader.Reset();
      helper.Result(base::errors::New("refused command: frame too long"));
      continue;
    }
    auto req = reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!req) {
      helper.Result(req.error());
      continue;
    }
    if (*req) helper.Handle(**req);
  }
  helper.StopAll();
  return 0;
}

}  // namespace tunnelhelper
