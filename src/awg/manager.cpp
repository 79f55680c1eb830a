/*
 * Runs the AmneziaWG tunnel lifecycle behind tunnel::Manager. Connect stops any earlier tunnel,
 * clears stale adapters, checks privileges, replays the journal when elevated, writes the
 * configuration into a private folder and starts a runner in up to three attempts. It then
 * detaches two threads: IndexTask resolves the interface index, and ExitWatcher tears the state
 * down when the runner exits. mu guards the state, name, config path and runner. connectGen,
 * bumped under indexMu by every stop and exit, lets a late IndexTask see that its connection is
 * gone and drop its index.
 */
#include "awg/manager.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "tundev/tundev.h"
#include "tunnelhelper/client.h"
#include "hoststate/journal.h"
#include "tunnelservice/service.h"

namespace awg {

namespace {

// How many times Connect starts a runner; only a transient adapter error earns another try.
constexpr int kStartAttempts = 3;
// Five look-ups 100 ms apart give the interface about half a second to appear after the adapter
// exists.
constexpr int kIfindexLookups = 5;
constexpr std::chrono::milliseconds kIfindexInterval{100};
// Upper bound on IndexTask's wait for the adapter before its look-ups begin.
constexpr std::chrono::seconds kAdapterWait{60};
constexpr std::chrono::seconds kAdapterRemovalWait{5};
constexpr std::chrono::seconds kInterfaceGoneWait{5};
// Used by stopTunnelLocked only when it gets no context, as the limit on waiting for the runner to
// finish.
constexpr std::chrono::seconds kStopWaitWithoutContext{2};
// Name handed to adapter cleanup while tunnelName_ is still empty.
constexpr char kFallbackName[] = "awg-tunnel";
constexpr char kConfigFolder[] = "awg-velmora";

// Texts of adapter failures that clearing away leftovers may cure. The first eleven are those of
// the Windows adapter driver; the rest are the Linux TUN device's.
constexpr std::string_view kTransientAdapterTexts[] = {
    "wintun",
    "create tun",
    "creating interface",
    "adapter",
    "problem code",
    "0x1f",
    "timed out waiting for device query",
    "the system cannot find the file specified",
    "the system cannot find the path specified",
    "cannot find the file",
    "cannot find the path",
    "/dev/net/tun",
    "tunsetiff",
    "device or resource busy",
};

// ASCII-only lower-casing; bytes outside A-Z, including UTF-8 sequences, pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Creates the folder of the configuration copy; refuses one that is a symbolic link or belongs to
// another user (the temporary folder is shared, and the program runs with raised rights).
}  // namespace

// Example: "  Brenvo App! " trims to "Brenvo App!", lowers to "brenvo app!", keeps "brenvoapp" and
// returns "brenvoapp-tunnel"; "!!!" keeps nothing and gives "awg-tunnel".
std::string sanitizeTunnelName(std::string_view product) {
  std::string name = Lower(base::TrimSpace(product));
  if (name.empty()) name = "awg";
  std::string kept;
  for (char c : name)
    if (c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) kept += c;
  if (kept.empty()) kept = "awg";
  return kept + "-tunnel";
}

// Matching is by substring after lowering the message, so every listed text must itself be lower
// case; an empty error is never transient.
bool isTransientAdapterError(const base::Error& err) {
  if (!err) return false;
  std::string text = Lower(err.message());
  for (auto s : kTransientAdapterTexts)
    if (text.find(s) != std::string::npos) return true;
  return false;
}

// weakly_canonical resolves links in the existing part of the runtime folder, and the raw path is
// used on failure. Trailing slashes are stripped but a lone "/" is kept, so "/tmp/" gives
// "/tmp/awg-velmora" and "/" gives "/awg-velmora".
std::string ConfigDirectory() {
  std::error_code ec;
  std::string base = std::filesystem::weakly_canonical(platform::UserRuntimeDir(), ec).string();
  if (ec || base.empty()) base = platform::UserRuntimeDir();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + kConfigFolder;
}

Manager::Manager(std::string tunnel_name) : tunnelName_(std::move(tunnel_name)) {}

Manager::~Manager() = default;

std::string Manager::CleanupName() const { return tunnelName_.empty() ? kFallbackName : tunnelName_; }

// Holds mu for writing for the whole start, so GetStatus and an exiting runner's watcher wait
// until the state is final.
base::Error Manager::Connect(const base::Context& ctx, const std::string& config) {
  std::unique_lock lk(mu);
  if (config.empty()) return base::errors::New("empty awg config");
  // Stops any earlier tunnel first; this also bumps connectGen, so the earlier IndexTask can no
  // longer store its index.
  stopTunnelLocked(&ctx);
  tundev::CleanupStaleAdapters(ctx, CleanupName());
  // Without CAP_NET_ADMIN the tunnel runs in the tunnel helper, which replays its own journal.
  std::string why;
  if (!tunnelhelper::IsElevated(&why)) {
    base::log::Printf("[awg] %s", why);
    return base::errors::New("administrator privileges required to start tunnel");
  }
  // What a tunnel of an earlier run (killed while connected) changed on the machine goes first.
  if (tunnelservice::IsElevated()) (void)tunnelservice::ProcessJournal().Replay();
  // The status turns to connecting only after the privilege check, and every later failure leaves
  // kError.
  currentState = tunnel::Status::kConnecting;

  std::string dir = ConfigDirectory();
  if (auto err = platform::MakePrivateDir(dir)) {
    currentState = tunnel::Status::kError;
    return base::Errorf("failed to create config directory: %w", err);
  }
  // A manager built with an empty name gets "awg-tunnel" here and keeps it for later connections.
  if (tunnelName_.empty()) tunnelName_ = sanitizeTunnelName("");
  std::string path = dir + "/" + tunnelName_ + ".conf";
  if (auto err = platform::WriteFileAtomic(path, config, 0600)) {
    currentState = tunnel::Status::kError;
    return base::Errorf("failed to write config file: %w", err);
  }
  // Recorded only once the file has been written; stopTunnelLocked removes it and clears the path.
  configPath = path;

  std::shared_ptr<tunnelservice::Runner> runner;
  // Each attempt gets a fresh runner. Between attempts, leftovers are cleared and the adapter is
  // given up to 5 s to disappear.
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    runner = tunnelhelper::NewRunner(config, tunnelName_);
    base::Error err = runner->Start();
    if (!err) break;
    std::printf("%s", base::Format("tunnel start attempt %d/%d failed: %v\n", attempt, kStartAttempts, err).c_str());
    std::fflush(stdout);
    // The third failure, or any error that is not transient, ends the loop with kError.
    if (attempt == kStartAttempts || !isTransientAdapterError(err)) {
      currentState = tunnel::Status::kError;
      return base::Errorf("failed to start tunnel: %w", err);
    }
    tundev::CleanupStaleAdapters(ctx, CleanupName());
    tundev::WaitForAdapterRemoval(ctx, tunnelName_, kAdapterRemovalWait);
  }

  tm = runner;
  currentState = tunnel::Status::kConnected;
  // This connection's generation is the value after the increment, so it matches connectGen until
  // a stop or exit bumps it again.
  uint64_t gen = connectGen.fetch_add(1) + 1;

  // Both threads hold a shared_ptr to the manager, so it must already be owned by one, as
  // NewManager does, and stays alive until they finish.
  auto self = shared_from_this();
  std::thread([self, runner, gen] { self->IndexTask(runner, gen); }).detach();
  std::thread([self, runner] { self->ExitWatcher(runner); }).detach();
  return {};
}

void Manager::IndexTask(std::shared_ptr<tunnelservice::Runner> runner, uint64_t gen) {
  std::string name;
  {
    std::shared_lock lk(mu);
    name = tunnelName_;
  }
  uint32_t index = 0;
  if (!name.empty()) {
    // The five look-ups start once the interface exists: a start that takes longer than half a
    // second (a loaded machine, a slow resolver) would otherwise leave the index at 0 for good,
    // and the bypass client would send its requests into the tunnel.
    (void)runner->WaitAdapter(kAdapterWait);
    for (int i = 0; i < kIfindexLookups && index == 0; ++i) {
      index = tundev::LookupInterface(name);
      if (index == 0) std::this_thread::sleep_for(kIfindexInterval);
    }
    if (index == 0) base::log::Printf("[awg] lookupIfindex: interface %q not found", name);
  }
  {
    std::lock_guard ilk(indexMu);
    // Checked under indexMu, which stop and exit also take while bumping, so an outdated
    // connection's index is dropped instead of overwriting the reset 0.
    if (connectGen.load() != gen) return;
    ownIfindex.store(index);
  }
  base::log::Printf("[awg] tunnel connected name=%s ifindex=%d", name, index);
}

// Blocks until the runner exits, then tears down only if this runner is still current and not
// already stopped; otherwise a stop or a newer Connect has done so.
void Manager::ExitWatcher(std::shared_ptr<tunnelservice::Runner> runner) {
  base::Error err = runner->Wait();
  if (err) {
    std::printf("%s", base::Format("tunnel exited with error: %v\n", err).c_str());
    std::fflush(stdout);
  }
  std::unique_lock lk(mu);
  if (tm != runner || currentState == tunnel::Status::kDisconnected) return;
  if (!configPath.empty() && !platform::RemoveFile(configPath)) configPath.clear();
  currentState = tunnel::Status::kDisconnected;
  tm.reset();
  std::lock_guard ilk(indexMu);
  connectGen.fetch_add(1);
  ownIfindex.store(0);
}

// With a context, the runner is polled every 20 ms until it finishes or that context ends; without
// one, the wait is capped at 2 s.
void Manager::stopTunnelLocked(const base::Context* ctx) {
  if (currentState == tunnel::Status::kDisconnected) return;
  if (tm) {
    (void)tm->Stop();
    base::Context wait_ctx;
    std::function<void()> cancel;
    if (ctx) {
      wait_ctx = *ctx;
    } else {
      std::tie(wait_ctx, cancel) = base::Context::WithTimeout(base::Context::Background(), kStopWaitWithoutContext);
    }
    while (!tm->WaitDone(std::chrono::milliseconds(20))) {
      if (wait_ctx.Done()) break;
    }
    // The runner's exit error is taken and discarded only once it has stopped running.
    if (!tm->IsRunning()) (void)tm->TakeExitError();
    if (cancel) cancel();
    tm.reset();
  }
  // Cleanup and the wait for the interface to go run even when there was no runner, as after a
  // failed start.
  tundev::CleanupStaleAdapters(base::Context::Background(), CleanupName());
  if (!tundev::WaitForInterfaceGone(base::Context::Background(), tunnelName_, kInterfaceGoneWait))
    base::log::Printf("[awg] adapter %q still present after stop", tunnelName_);
  if (!configPath.empty()) {
    (void)platform::RemoveFile(configPath);
    configPath.clear();
  }
  currentState = tunnel::Status::kDisconnected;
  std::lock_guard ilk(indexMu);
  connectGen.fetch_add(1);
  ownIfindex.store(0);
}

// Passes the background context, which never ends, so the stop waits for the runner however long
// it takes.
base::Error Manager::Disconnect(const base::Context&) {
  std::unique_lock lk(mu);
  base::Context background = base::Context::Background();
  stopTunnelLocked(&background);
  return {};
}

base::Result<tunnel::Status> Manager::GetStatus(const base::Context&) {
  std::shared_lock lk(mu);
  // A connected state whose runner no longer runs is reported as kError until ExitWatcher resets
  // it.
  if (tm && !tm->IsRunning() && currentState == tunnel::Status::kConnected) return tunnel::Status::kError;
  return currentState;
}

base::Result<bool> Manager::IsConnected(const base::Context& ctx) {
  auto s = GetStatus(ctx);
  if (!s) return s.error();
  return *s == tunnel::Status::kConnected;
}

// 0 until IndexTask stores an index, after a stop or exit, and when every look-up failed.
uint32_t Manager::TunnelInterfaceIndex() { return ownIfindex.load(); }

std::shared_ptr<tunnel::Manager> NewManager(std::string_view product_name) {
  // A failed extraction is only logged; the manager is made either way.
  if (auto r = tundev::EnsureExtracted(); !r) base::log::Printf("[awg] wintun.EnsureExtracted failed: %v", r.error());
  return std::make_shared<Manager>(sanitizeTunnelName(product_name));
}

}  // namespace awg
