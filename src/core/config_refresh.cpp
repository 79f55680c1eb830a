// The configuration watcher's check: download the last connect's configuration again over the
// bypass client, reconnect silently when it changed, record a blocked or deleted subscription.
#include "base/format.h"
#include "base/log.h"
#include "core/app.h"
#include "core/operations.h"
#include "core/orchestrator.h"

namespace core {

namespace {

// A fingerprint shorter than 8 characters is logged whole.
std::string_view Prefix8(const std::string& fingerprint) { return std::string_view(fingerprint).substr(0, 8); }

}  // namespace

// Runs in two phases: first it copies the state under reconnect_mu_ and downloads without holding
// the lock. It then takes the lock again and reconnects only if nothing changed meanwhile. A
// failure at any step is logged and ends the check, leaving the tunnel as it was.
void Orchestrator::CheckAWGConfigOnce() {
  // Phase one: copy what to refresh; the network work runs without the lock.
  ConnectSnapshot snapshot;
  std::string old_fingerprint;
  std::shared_ptr<api::Client> bypass;
  {
    base::MutexLock lk(reconnect_mu_);
    // Copies are compared again in phase two to detect a user action during the download.
    snapshot = last_connect_;
    old_fingerprint = last_config_hash_;
    bypass = app_.bypass_api_client();
  }
  // Nothing to refresh without a successful connect on record, or without the bypass client.
  if (!snapshot.Valid || !bypass) return;

  const config::AppConfig& app_config = app_.app_config();
  auto kind = app_config.ConnectionByKeyType(snapshot.KeyType);
  if (!kind) {
    base::log::Printf("[watcher] key_type=%q no longer in AppConfig, skipping refresh", snapshot.KeyType);
    return;
  }
  std::string vpn_type = snapshot.Options.VPNType;
  // A connect that recorded no transport has it resolved again from its options, the connection
  // kind and the stored settings.
  if (vpn_type.empty()) vpn_type = ResolveVPNType(snapshot.Options, *kind, app_.storage().get());
  auto picked = PickManagerByType(vpn_type);
  if (!picked) {
    base::log::Printf("[watcher] %v", picked.error());
    return;
  }
  std::shared_ptr<tunnel::Manager> mgr = *picked;
  base::Context ctx = app_.context();
  if (!mgr) return;
  // A failed state query counts as disconnected, so the watcher never brings a tunnel up by
  // itself.
  if (auto connected = mgr->IsConnected(ctx); !connected || !*connected) return;
  auto path = ConnectionPathForType(vpn_type, *kind, app_config);
  if (!path) {
    base::log::Printf("[watcher] %v", path.error());
    return;
  }

  auto downloaded = bypass->DownloadAWGKey(ctx, snapshot.PublicRequestID, *path, snapshot.ISOCountryCode, false);
  if (!downloaded) {
    // Only the "blocked" and "request_deleted" API codes get their own handling; any other failure
    // is logged and waits for the next check.
    const auto* api_err = base::errors::As<models::APIError>(downloaded.error());
    if (api_err && api_err->Code == "blocked") {
      base::log::Printf("[watcher] user blocked by server, keeping tunnel up until next open");
      MarkUserBlocked();
    } else if (api_err && api_err->Code == "request_deleted") {
      base::log::Printf("[watcher] request deleted by server, notifying UI");
      app_.EmitEvent(kEventAWGRequestDeleted);
    } else {
      base::log::Printf("[watcher] DownloadAWGKey failed: %v", downloaded.error());
    }
    return;
  }
  if (downloaded->RawConfig.empty()) {
    base::log::Printf("[watcher] empty config from server, skipping");
    return;
  }
  std::string new_fingerprint = Sha256Hex(downloaded->RawConfig);
  // An unchanged configuration leaves the running tunnel alone.
  if (new_fingerprint == old_fingerprint) return;

  // Phase two: a connect, disconnect, server change or another reconnect in between wins.
  base::MutexLock lk(reconnect_mu_);
  if (!(last_connect_ == snapshot)) {
    base::log::Printf("[watcher] user changed VPN state during refresh, aborting silent reconnect");
    return;
  }
  if (last_config_hash_ != old_fingerprint) {
    base::log::Printf("[watcher] config hash changed during refresh, aborting silent reconnect");
    return;
  }
  base::log::Printf("[watcher] config changed old=%s new=%s, silent reconnect", Prefix8(old_fingerprint), Prefix8(new_fingerprint));
  models::AWGConfig cfg = std::move(*downloaded);
  // Split routing is applied only to the AWG transport, using the options of the recorded connect.
  if (vpn_type == kTransportAWG) cfg = ApplyLocalRoute(ctx, app_config, std::move(cfg), snapshot.KeyType, snapshot.Options);
  LeaveOtherTransport(mgr, "[watcher] previous transport disconnect failed: %v");
  if (base::Error err = mgr->Connect(ctx, cfg.RawConfig)) {
    base::log::Printf("[watcher] silent reconnect failed: %v", err);
    return;
  }
  SetActiveMgr(mgr);
  if (const auto& client = app_.api_client()) client->UpdateDisplayIPs(cfg.RawConfig);
  // Updated only after Connect succeeds, so a failed reconnect is tried again at the next check.
  last_config_hash_ = std::move(new_fingerprint);
  app_.EmitEvent(kEventAWGConfigRefreshed);
}

// Marks the stored user as blocked and emits the blocked event. A load failure, missing user data
// or an existing "blocked" status returns without emitting anything.
void Orchestrator::MarkUserBlocked() {
  const auto& storage = app_.storage();
  if (!storage) return;
  // Load, change and save as one step against other writers of the user data.
  auto lock = storage->Lock();
  auto data = storage->Load();
  if (!data) {
    base::log::Printf("[watcher] markUserBlocked load failed: %v", data.error());
    return;
  }
  if (!*data) return;
  if ((*data)->SimplifiedStatus == "blocked") return;
  (*data)->SimplifiedStatus = "blocked";
  if (base::Error err = storage->Save(&**data)) {
    base::log::Printf("[watcher] markUserBlocked save failed: %v", err);
    return;
  }
  // Released before emitting, so listeners that load the user data do not wait on this lock.
  lock.unlock();
  app_.EmitEvent(kEventAWGBlocked);
}

}  // namespace core
