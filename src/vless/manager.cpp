/*
 * Runs the proxy core as a tunnel manager. The constructor prepares adapters, the home folder and
 * a thread that forwards core logs and remembers the latest TUN error. Connect, serialised with
 * Disconnect on mu_, rewrites the config for this manager's tunnel name and applies it to the
 * core. It then polls until the adapter shows an interface index, retrying after shutting the core
 * down and clearing leftover adapters. Status and index are atomics, so readers never take mu_.
 */
#include "vless/manager.h"

#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "vless/prepare.h"

namespace vless {
namespace {

// Total start attempts, counting the first.
constexpr int kAttempts = 2;
constexpr std::chrono::seconds kAdapterRemovalWait{5};
// How long a failed start waits for a TUN error that the core may still be forwarding.
constexpr std::chrono::milliseconds kTunErrorGrace{500};

std::string_view LevelName(int level) {
  switch (level) {
    case kLogDebug: return "debug";
    case kLogInfo: return "info";
    case kLogWarning: return "warning";
    case kLogError: return "error";
    case kLogSilent: return "silent";
    default: return "unknown";
  }
}

}  // namespace

std::string MihomoHomeDir(const std::string& product) {
  std::string base;
  // LOCALAPPDATA wins when set and non-empty, then the system's local data folder, then a folder
  // under the temporary directory. A temporary-directory error leaves a relative path.
  if (auto local = platform::EnvValue("LOCALAPPDATA"); local && !local->empty()) {
    base = *local;
  } else if (auto dir = platform::LocalAppDataDir(); dir && !dir->empty()) {
    base = *dir;
  } else {
    std::error_code ec;
    base = (std::filesystem::temp_directory_path(ec) / "mihomo-home").string();
  }
  return (std::filesystem::path(base) / product / "mihomo").string();
}

Manager::Manager(ManagerOptions opts) : opts_(std::move(opts)) {
  // Failures here are only logged; construction always completes.
  if (base::Error e = opts_.adapters.ensure_ready()) base::log::Printf("[vless] wintun.EnsureExtracted failed: %v", e);
  tunnel_name_ = SanitizeTunnelName(opts_.product);
  home_dir_ = MihomoHomeDir(opts_.product);
  if (base::Error e = platform::MakeDirs(home_dir_, 0755)) base::log::Printf("[vless] mkdir home %q failed: %v", home_dir_, e);
  opts_.core->SetHomeDir(home_dir_);
  logs_ = opts_.core->SubscribeLogs();
  // Started last, after logs_ is set, because the thread reads logs_ at once.
  forwarder_ = std::thread([this] { ForwardLogs(); });
}

Manager::~Manager() {
  // Unsubscribe comes before join because the thread loops on logs_->Next.
  logs_->Unsubscribe();
  forwarder_.join();
}

void Manager::ForwardLogs() {
  while (auto event = logs_->Next()) {
    base::log::Printf("[mihomo] %s %s", LevelName(event->level), event->text);
    // Only error-level events mentioning TUN are kept. Each replaces the previous one and wakes a
    // waiting StartLocked.
    if (event->level == kLogError && event->text.find("TUN") != std::string::npos) {
      {
        std::lock_guard lock(tun_error_mu_);
        last_tun_error_ = event->text;
      }
      tun_error_cv_.notify_all();
    }
  }
  logs_->Unsubscribe();
}

std::string Manager::LastTunError() const {
  std::lock_guard lock(tun_error_mu_);
  return last_tun_error_;
}

base::Error Manager::Connect(const base::Context& ctx, const std::string& config) {
  std::lock_guard lock(mu_);
  // A blank config fails without changing status.
  if (base::TrimSpace(config).empty()) return base::errors::New("empty vless config");
  auto prepared = PrepareMihomoConfig(config, tunnel_name_);
  if (!prepared) {
    status_ = tunnel::Status::kError;
    return prepared.error();
  }
  status_ = tunnel::Status::kConnecting;
  for (int attempt = 1;; ++attempt) {
    auto index = StartLocked(ctx, *prepared);
    if (index) {
      own_ifindex_ = *index;
      status_ = tunnel::Status::kConnected;
      base::log::Printf("[vless] tunnel connected name=%s ifindex=%d", tunnel_name_, *index);
      return {};
    }
    base::log::Printf("[vless] start attempt %d/%d failed: %v", attempt, kAttempts, index.error());
    // Every failed attempt shuts the core down and resets TUN settings before it retries or gives
    // up.
    opts_.core->Shutdown();
    opts_.core->ResetTunSettings();
    // With kAttempts at 2, this retries once; a cancelled context stops retrying early.
    if (attempt == kAttempts || ctx.Done()) {
      own_ifindex_ = 0;
      status_ = tunnel::Status::kError;
      return index.error();
    }
    opts_.adapters.cleanup_stale(ctx, tunnel_name_);
    opts_.adapters.wait_removal(ctx, tunnel_name_, kAdapterRemovalWait);
  }
}

base::Result<uint32_t> Manager::StartLocked(const base::Context& ctx, const std::string& config) {
  {
    std::lock_guard lock(tun_error_mu_);
    // Cleared first so an error from an earlier attempt is not reported for this one.
    last_tun_error_.clear();
  }
  if (base::Error e = opts_.core->ParseAndApply(config)) return base::Errorf("mihomo hub.Parse: %w", e);
  auto index = WaitForIfindex(ctx);
  if (index) return index;
  // The core logs from its own thread: give an error it has just reported a moment to be forwarded.
  std::string tun_error;
  {
    std::unique_lock lock(tun_error_mu_);
    // Returns as soon as an error is present, otherwise after kTunErrorGrace.
    tun_error_cv_.wait_for(lock, kTunErrorGrace, [this] { return !last_tun_error_.empty(); });
    tun_error = last_tun_error_;
  }
  return base::Errorf("vless adapter %q never came up: %w%s", tunnel_name_, index.error(),
                      tun_error.empty() ? "" : ": " + tun_error);
}

base::Result<uint32_t> Manager::WaitForIfindex(const base::Context& ctx) {
  if (tunnel_name_.empty()) return base::errors::New("empty tunnel name");
  for (int i = 0; i < opts_.ifindex_polls; ++i) {
    // With the defaults, 40 polls 150 ms apart give about 6 s. A cancelled context ends the wait
    // with its error.
    if (uint32_t index = opts_.adapters.index_of(tunnel_name_)) return index;
    if (ctx.WaitFor(opts_.ifindex_interval)) return ctx.Err();
  }
  return base::Errorf("interface %q not found after %s", tunnel_name_,
                      base::FormatDuration(opts_.ifindex_polls * opts_.ifindex_interval));
}

base::Error Manager::Disconnect(const base::Context&) {
  std::lock_guard lock(mu_);
  opts_.core->Shutdown();
  opts_.core->ResetTunSettings();
  // Uses a background context, so only kAdapterRemovalWait bounds the wait, whatever the caller's
  // context.
  if (!opts_.adapters.wait_gone(base::Context::Background(), tunnel_name_, kAdapterRemovalWait))
    base::log::Printf("[vless] adapter %q still present after shutdown", tunnel_name_);
  // Status and index are reset even if the adapter is still present.
  own_ifindex_ = 0;
  status_ = tunnel::Status::kDisconnected;
  return {};
}

base::Result<tunnel::Status> Manager::GetStatus(const base::Context&) { return status_.load(); }

base::Result<bool> Manager::IsConnected(const base::Context&) { return status_.load() == tunnel::Status::kConnected; }

uint32_t Manager::TunnelInterfaceIndex() { return own_ifindex_.load(); }

}  // namespace vless
