/*
 * Starts the privileged tunnel helper as a child process and talks to it over a SOCK_SEQPACKET
 * socket pair, one message per frame. HelperConnection::Start spawns the helper with its socket on
 * descriptor 3, starts a reader thread running ReadLoop and waits for the hello. ReadLoop stores
 * hellos and results under mu_ for Call, and passes other events to callbacks. HelperRunner and
 * HelperProxyCore each drive one connection; a helper that ends while this side has not closed can
 * trigger RestoreThroughNewHelper. UndoLeftoverTunnels replays leftover journals at start-up.
 */
#include "tunnelhelper/client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "tunnelhelper/locate.h"
#include "hoststate/journal.h"
#include "tunnelservice/ringlog.h"
#include "tunnelservice/service.h"

extern char** environ;

namespace tunnelhelper {
namespace {

constexpr int kHelperSocketFd = 3;
constexpr std::chrono::seconds kHelloLimit{10};
constexpr std::chrono::seconds kStartLimit{10};
// The VLESS core checks each proxy while it applies a configuration.
constexpr std::chrono::seconds kApplyLimit{60};
constexpr std::chrono::seconds kShutdownLimit{10};
constexpr size_t kConfigPart = kMaxFrame - 1;

base::Error SendFrame(int fd, std::string_view frame) {
  // MSG_NOSIGNAL makes a send to a helper that has gone fail with EPIPE instead of raising
  // SIGPIPE; any count other than the whole frame is an error.
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
    return base::Errorf("tunnel helper: send: %s", std::strerror(errno));
  return {};
}

}  // namespace

bool IsElevated(std::string* why) {
  // An elevated process needs no helper; otherwise the answer is whether FindHelper finds one, and
  // why receives its collected reasons.
  if (tunnelservice::IsElevated()) return true;
  auto helper = FindHelper();
  if (helper) return true;
  if (why) *why = helper.error().message();
  return false;
}

std::shared_ptr<tunnelservice::Runner> NewRunner(std::string config, std::string tunnel_name) {
  if (tunnelservice::IsElevated())
    return std::make_shared<tunnelservice::TunnelManager>(std::move(config), std::move(tunnel_name));
  return std::make_shared<HelperRunner>(std::move(config), std::move(tunnel_name));
}

void ForwardLogLine(const Event& e) {
  // The helper's prefix is adopted for the whole process, and it is only set again when it
  // differs.
  if (!e.prefix.empty() && e.prefix != base::log::Prefix()) base::log::SetPrefix(e.prefix);
  base::log::Output(e.text);
}

base::Result<std::shared_ptr<HelperConnection>> HelperConnection::Start(const std::string& path,
                                                                        std::function<void(const Event&)> on_event,
                                                                        std::function<void(bool closed)> on_end) {
  int sv[2];
  // SOCK_CLOEXEC keeps both ends out of any other program this process starts; only the dup2 below
  // makes the helper's copy inheritable.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return base::Errorf("tunnel helper: socketpair: %s", std::strerror(errno));
  // The child's end goes to descriptor 3 by dup2, which leaves the copy inheritable; the original
  // must not already be 3.
  int child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
  ::close(sv[1]);
  // sv[1] is already closed at this point, so only the parent's end is left to close.
  if (child < 0) {
    ::close(sv[0]);
    return base::Errorf("tunnel helper: dup: %s", std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The helper's standard input reads /dev/null, while its output and error streams are inherited.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, child, kHelperSocketFd);
  // The helper is told its socket descriptor and this process's pid.
  std::string fd_arg = std::to_string(kHelperSocketFd), parent_arg = std::to_string(::getpid());
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>("--socket-fd"), fd_arg.data(),
                             const_cast<char*>("--parent"), parent_arg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, hence strerror(rc) below.
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(child);
  if (rc != 0) {
    ::close(sv[0]);
    return base::Errorf("tunnel helper: start %s: %s", path, std::strerror(rc));
  }
  // The constructor is private, so make_shared cannot be used.
  std::shared_ptr<HelperConnection> conn(new HelperConnection(sv[0], pid));
  // The reader captures a raw pointer, so the thread does not keep the connection alive; the
  // destructor waits for it instead.
  conn->reader_ = std::thread([c = conn.get(), on_event = std::move(on_event), on_end = std::move(on_end)] {
    c->ReadLoop(on_event, on_end);
  });
  std::unique_lock lk(conn->mu_);
  // On timeout, or on a failed hello below, dropping conn runs the destructor, which closes the
  // socket and waits for the reader.
  if (!conn->cv_.wait_for(lk, kHelloLimit, [&] { return conn->hello_.has_value() || conn->ended_; })) {
    lk.unlock();
    return base::Errorf("tunnel helper %s did not answer", path);
  }
  if (!conn->hello_) return base::Errorf("tunnel helper %s ended at start", path);
  // An empty hello means the helper is ready; any other text is its reason for refusing.
  if (!conn->hello_->empty()) return base::Errorf("tunnel helper %s: %s", path, *conn->hello_);
  return conn;
}

void HelperConnection::ReadLoop(std::function<void(const Event&)> on_event, std::function<void(bool closed)> on_end) {
  // With the buffer one byte past kMaxFrame, a longer frame either reports its real length through
  // MSG_TRUNC or fills the extra byte. Either way n exceeds kMaxFrame, and the frame is dropped
  // instead of being parsed truncated.
  std::vector<char> buf(kMaxFrame + 1);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end-of-file, meaning the helper closed its end or exited; any other error also ends
    // the loop.
    if (n <= 0) break;
    if (static_cast<size_t>(n) > kMaxFrame) {
      base::log::Printf("Warning: tunnel helper sent an oversized frame");
      continue;
    }
    auto e = ParseEvent(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!e) {
      base::log::Printf("Warning: tunnel helper sent a malformed frame");
      continue;
    }
    // Hello and result frames are consumed here and never reach on_event.
    if (e->kind == EventKind::kHello || e->kind == EventKind::kResult) {
      std::lock_guard lk(mu_);
      if (e->kind == EventKind::kHello)
        hello_ = e->text;
      else
        results_.push_back(e->text);
      cv_.notify_all();
      continue;
    }
    if (on_event) on_event(*e);
  }
  int st = 0;
  // Reaps the helper so it does not linger as a zombie, retrying when a signal interrupts.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  bool closed;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    // closed is read under the same lock that sets ended_, so on_end learns whether Close ran
    // before the end was recorded.
    closed = closed_;
    cv_.notify_all();
  }
  // on_end runs without mu_ held.
  if (on_end) on_end(closed);
}

base::Result<std::string> HelperConnection::Call(const std::string& config, const std::string& command,
                                                 std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (ended_ || closed_) return base::errors::New("tunnel helper has ended");
  // Results left over from an earlier call that timed out are dropped, so the next result answers
  // this call.
  results_.clear();
  // Holding mu_ while sending keeps concurrent calls from interleaving their frames. An empty
  // config sends only the command, and a config of 2*kConfigPart+1 bytes goes as three parts, the
  // last of one byte.
  for (size_t i = 0; i < config.size(); i += kConfigPart)
    if (auto err = SendFrame(fd_, EncodeCommand(CommandKind::kConfigPart, std::string_view(config).substr(i, kConfigPart))))
      return err;
  if (auto err = SendFrame(fd_, command)) return err;
  // wait_for releases mu_ while waiting, which lets the reader store the result.
  if (!cv_.wait_for(lk, limit, [&] { return !results_.empty() || ended_; }))
    return base::errors::New("tunnel helper did not answer");
  // The helper ended without answering.
  if (results_.empty()) return base::errors::New("tunnel helper has ended");
  std::string r = std::move(results_.front());
  results_.pop_front();
  return r;
}

void HelperConnection::Close() {
  std::lock_guard lk(mu_);
  // Close is idempotent, and once closed_ is set every Call fails at once.
  if (closed_) return;
  closed_ = true;
  // Only this side's writing ends: the reader still takes what the helper logs while it stops,
  // until it has gone.
  ::shutdown(fd_, SHUT_WR);
}

bool HelperConnection::ended() {
  std::lock_guard lk(mu_);
  return ended_;
}

HelperConnection::~HelperConnection() {
  Close();
  // The reader ends once the helper has closed its end, which it does after stopping its tunnel.
  if (reader_.joinable()) {
    // The last reference can be dropped on the reader thread itself, inside a callback; a thread
    // cannot join itself, so it is detached instead.
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
  ::close(fd_);
}

void RestoreThroughNewHelper(const std::string& path) {
  base::log::Printf("Warning: the tunnel helper ended unexpectedly; restoring the network through a new one");
  // The work runs on a thread of its own because Start waits for the hello and dropping the
  // connection waits for the helper's end.
  std::thread([path] {
    auto conn = HelperConnection::Start(
        path, [](const Event& e) { if (e.kind == EventKind::kLog) ForwardLogLine(e); }, nullptr);
    if (!conn) return base::log::Printf("%v", conn.error());
    (*conn)->Close();
  }).detach();
}

void UndoLeftoverTunnels() {
  if (tunnelservice::IsElevated()) {
    (void)tunnelservice::ProcessJournal().Replay();
    return;
  }
  const std::string journal = HelperJournalPath();
  std::error_code ec;
  // Nothing to undo when neither journal file exists; exists answers false when it fails, so an
  // error also counts as absent.
  if (!std::filesystem::exists(journal, ec) && !std::filesystem::exists(journal + "-vless", ec)) return;
  auto path = FindHelper();
  if (!path) {
    base::log::Printf("Warning: a tunnel of an earlier run left changes in %s, and no tunnel helper can undo them: %v", journal,
                      path.error());
    return;
  }
  // Starting the helper is what makes it replay; only log events are forwarded.
  auto conn = HelperConnection::Start(
      *path, [](const Event& e) { if (e.kind == EventKind::kLog) ForwardLogLine(e); }, nullptr);
  if (!conn) return base::log::Printf("%v", conn.error());
  (*conn)->Close();  // the helper ends once it has replayed; its connection waits for that when dropped
}

HelperRunner::HelperRunner(std::string config, std::string tunnel_name)
    : config_(std::move(config)), tunnelName_(std::move(tunnel_name)) {}

HelperRunner::~HelperRunner() {
  // Closing tells the helper to stop its tunnel and end; the wait happens when the last reference
  // to the connection is dropped.
  if (conn_) conn_->Close();
}

base::Error HelperRunner::Start() {
  if (started_) return base::errors::New("tunnel is already running");
  auto path = FindHelper();
  if (!path) {
    base::log::Printf("%v", path.error());
    // The caller gets a plain message, while the details go to the log.
    return base::errors::New("administrator privileges required");
  }
  // The program's log goes to the ring file from the first tunnel start on, as with a tunnel in
  // the process.
  if (auto err = tunnelservice::InitRingLog("TUN")) base::log::Printf("Warning: unable to initialize ringlogger: %v", err);
  // The callbacks hold state_ weakly, so a connection that outlives the runner does not keep its
  // state alive, and later events are ignored.
  std::weak_ptr<tunnelservice::RunState> weak = state_;
  auto on_event = [weak](const Event& e) {
    if (e.kind == EventKind::kLog) {
      ForwardLogLine(e);
      return;
    }
    auto state = weak.lock();
    if (!state) return;
    if (e.kind == EventKind::kAdapter) {
      state->AdapterCreated();
    } else if (e.kind == EventKind::kExit) {
      // Exit number 0 ends the run without an error; any other number becomes ExitCodeError.
      state->End(e.number == 0 ? std::nullopt : std::optional<base::Error>(tunnelservice::ExitCodeError(e.number)));
    }
  };
  auto on_end = [weak, path = *path](bool closed) {
    auto state = weak.lock();
    // A restore starts only when End returns true and this side had not closed the connection
    // first.
    if (state && state->End(base::errors::New("tunnel helper ended")) && !closed) RestoreThroughNewHelper(path);
  };
  auto conn = HelperConnection::Start(*path, on_event, on_end);
  if (!conn) {
    base::log::Printf("%v", conn.error());
    return base::errors::New("administrator privileges required");
  }
  started_ = true;
  // Begin runs before the start command is sent, so events the helper sends while starting reach a
  // begun state.
  state_->Begin();
  conn_ = *conn;
  auto result = conn_->Call(config_, EncodeCommand(CommandKind::kStartAwg, tunnelName_), kStartLimit);
  // A non-empty result is the helper's error text; either way the connection is closed and the run
  // is ended, and the returned error carries the reason.
  if (!result || !result->empty()) {
    base::Error err = result ? base::Error(*result) : result.error();
    conn_->Close();
    state_->End(std::nullopt);
    return err;
  }
  return {};
}

base::Error HelperRunner::Stop() {
  if (!state_->IsRunning()) return {};
  // Call waits only for the helper's answer to the stop; the run's end comes as an exit event,
  // which AwaitStop waits for.
  auto result = conn_->Call("", EncodeCommand(CommandKind::kStop), tunnelservice::kStopRequestLimit);
  if (!result) return base::errors::New("tunnel stop request timed out");
  return state_->AwaitStop(tunnelservice::kStopWaitLimit);
}

HelperProxyCore::~HelperProxyCore() {
  // Locking keeps destruction from overlapping an apply or shutdown in progress.
  std::lock_guard lk(mu_);
  if (conn_) conn_->Close();
  conn_.reset();
}

void HelperProxyCore::SetHomeDir(const std::string&) {
  // The helper's core keeps no data files: nothing to hand over.
}

base::Error HelperProxyCore::ParseAndApply(std::string_view config) {
  std::lock_guard lk(mu_);
  // A new helper is started on first use, after a Shutdown, or once the previous one has ended.
  if (!conn_ || conn_->ended()) {
    auto path = FindHelper();
    if (!path) {
      base::log::Printf("[vless] %v", path.error());
      return base::errors::New("administrator privileges required to start tunnel");
    }
    auto on_event = [this](const Event& e) {
      // Helper log lines go to this program's log, and core log lines go to subscribers of logs_.
      if (e.kind == EventKind::kLog) ForwardLogLine(e);
      if (e.kind == EventKind::kCoreLog) logs_.Publish(e.level, e.text);
    };
    auto on_end = [path = *path](bool closed) {
      // Only a helper that went away while this side had not closed gets a restore.
      if (!closed) RestoreThroughNewHelper(path);
    };
    auto conn = HelperConnection::Start(*path, on_event, on_end);
    if (!conn) {
      base::log::Printf("[vless] %v", conn.error());
      return base::errors::New("administrator privileges required to start tunnel");
    }
    conn_ = *conn;
  }
  // The whole configuration is sent as parts before the start command, and an empty result means
  // it was applied.
  auto result = conn_->Call(std::string(config), EncodeCommand(CommandKind::kStartVless), kApplyLimit);
  if (!result) return result.error();
  if (!result->empty()) return base::Error(*result);
  return {};
}

void HelperProxyCore::Shutdown() {
  std::lock_guard lk(mu_);
  if (!conn_) return;
  // A failed stop request is only logged: the connection is still closed and dropped, so the next
  // ParseAndApply starts a new helper.
  if (auto r = conn_->Call("", EncodeCommand(CommandKind::kStop), kShutdownLimit); !r)
    base::log::Printf("[vless] tunnel helper: %v", r.error());
  conn_->Close();
  conn_.reset();
}

}  // namespace tunnelhelper
