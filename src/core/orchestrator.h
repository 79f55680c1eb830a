// Connection orchestration: picks the transport for a connection kind, downloads its tunnel
// configuration, applies split routing, switches managers so that at most one carries traffic,
// and records what was connected so that the configuration watcher can refresh it.
//
// Locks: reconnect_mu_ serialises connect, disconnect, the tunnel part of a server change and the
// watcher's silent reconnect, and is held across manager calls and downloads. active_mu_ guards
// only the manager records, is held briefly and never across a manager call, and is taken inside
// reconnect_mu_, never around it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "core/config/config.h"
#include "core/models/models.h"
#include "core/storage/storage.h"
#include "tunnel/manager.h"

namespace core {

class SharedApp;

inline constexpr std::string_view kTransportAWG = "awg";
inline constexpr std::string_view kTransportVLESS = "vless";

// What the last successful connect was asked for; Options.VPNType holds the resolved transport.
struct ConnectSnapshot {
  bool Valid = false;
  std::string PublicRequestID;
  std::string KeyType;
  std::string ISOCountryCode;
  models::ConnectOptions Options;

  bool operator==(const ConnectSnapshot& o) const {
    return Valid == o.Valid && PublicRequestID == o.PublicRequestID && KeyType == o.KeyType &&
           ISOCountryCode == o.ISOCountryCode && Options.LocalRoute == o.Options.LocalRoute &&
           Options.VPNType == o.Options.VPNType;
  }
};

// SHA-256 of `text` as 64 lower-case hexadecimal digits: the configuration fingerprint.
std::string Sha256Hex(std::string_view text);

// The preference "vpn_type" from the stored preferences, trimmed and lower-cased; empty when
// there is no storage, no record or no such value.
std::string SavedVPNTypeOverride(storage::Storage* storage);

// The transport for a connect: the options' VPNType, else the saved preference, when either is
// exactly "awg" or "vless" once trimmed and lower-cased; else "vless" for a VLESS kind and
// "awg" for any other.
std::string ResolveVPNType(const models::ConnectOptions& options, const config::Connection& kind, storage::Storage* storage);

// The download path of `kind` for transport `vpn_type`, without leading "/".
base::Result<std::string> ConnectionPathForType(std::string_view vpn_type, const config::Connection& kind,
                                                const config::AppConfig& app_config);

// `cfg` with its AllowedIPs rewritten to keep the country's address space out of the tunnel when
// the options and the connection kind ask for it; `cfg` unchanged (and a log line) when the route
// list cannot be loaded within 30 seconds or the rewrite fails.
models::AWGConfig ApplyLocalRoute(const base::Context& ctx, const config::AppConfig& app_config, models::AWGConfig cfg,
                                  const std::string& key_type, const models::ConnectOptions& options);

class Orchestrator {
 public:
  explicit Orchestrator(SharedApp& app) : app_(app) {}
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Set once by start-up.
  void SetManagers(std::shared_ptr<tunnel::Manager> awg, std::shared_ptr<tunnel::Manager> vless) EXCLUDES(active_mu_);

  // The bound operations.
  base::Error ConnectAWGWithOptions(const std::string& public_request_id, const std::string& key_type,
                                    const std::string& iso_country_code, const models::ConnectOptions& options)
      EXCLUDES(reconnect_mu_, active_mu_);
  // Takes the tunnel down with `ctx` (the shell's, or a fresh one at shutdown).
  base::Error DisconnectAWG(const base::Context& ctx) EXCLUDES(reconnect_mu_, active_mu_);
  base::Result<tunnel::Status> GetAWGStatus() EXCLUDES(active_mu_);
  base::Result<bool> IsAWGConnected() EXCLUDES(active_mu_);

  // One check of the configuration watcher: downloads the configuration of the last connect over
  // the bypass client and reconnects silently when it changed, or reports a blocked or deleted
  // subscription.
  void CheckAWGConfigOnce() EXCLUDES(reconnect_mu_, active_mu_);
  // The tunnel part of a server change: takes the tunnel down and forgets the last connect.
  void DisconnectForServerChange() EXCLUDES(reconnect_mu_, active_mu_);

  // "awg" gives the AmneziaWG manager, "vless" the VLESS manager (either may be none before
  // start-up); any other text is an error.
  base::Result<std::shared_ptr<tunnel::Manager>> PickManagerByType(std::string_view vpn_type) EXCLUDES(active_mu_);
  // Stores the manager that carries the tunnel (none clears it).
  void SetActiveMgr(std::shared_ptr<tunnel::Manager> mgr) EXCLUDES(active_mu_);
  // The active manager, else the AmneziaWG manager (none before start-up).
  std::shared_ptr<tunnel::Manager> GetActiveMgr() EXCLUDES(active_mu_);
  // The active manager or none; no fallback.
  std::shared_ptr<tunnel::Manager> ActiveMgrSnapshot() EXCLUDES(active_mu_);

  // The record of the last successful connect and its fingerprint.
  ConnectSnapshot LastConnect() EXCLUDES(reconnect_mu_);
  std::string LastConfigHash() EXCLUDES(reconnect_mu_);

 private:
  bool HasManagers() EXCLUDES(active_mu_);
  // Records that no tunnel is wanted: the watcher stops refreshing.
  void ForgetLastConnect() REQUIRES(reconnect_mu_);
  // Disconnects the active manager when it is not `picked` and clears it; `log_format` takes the
  // failure.
  void LeaveOtherTransport(const std::shared_ptr<tunnel::Manager>& picked, const char* log_format)
      REQUIRES(reconnect_mu_) EXCLUDES(active_mu_);
  void MarkUserBlocked();

  SharedApp& app_;
  base::Mutex reconnect_mu_;
  base::SharedMutex active_mu_ ACQUIRED_AFTER(reconnect_mu_);
  std::shared_ptr<tunnel::Manager> awg_mgr_ GUARDED_BY(active_mu_);
  std::shared_ptr<tunnel::Manager> vless_mgr_ GUARDED_BY(active_mu_);
  std::shared_ptr<tunnel::Manager> active_mgr_ GUARDED_BY(active_mu_);
  ConnectSnapshot last_connect_ GUARDED_BY(reconnect_mu_);
  std::string last_config_hash_ GUARDED_BY(reconnect_mu_);
};

}  // namespace core
