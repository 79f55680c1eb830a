/*
 * Connects and disconnects the VPN tunnel over one of two transports, AmneziaWG or VLESS, each
 * driven by its own tunnel::Manager. A connect picks the transport from the call's options, then
 * the saved preference, then the server's connection kind; finds that transport's download path;
 * downloads the config; for AmneziaWG may rewrite its allowed IPs to bypass the loaded local
 * routes; drops the other transport if it was active; and connects. Two locks share the state:
 * active_mu_ is a reader/writer lock over the three manager pointers, and reconnect_mu_ serialises
 * connect and disconnect and guards the last-connect snapshot and config hash. Where both are
 * held, reconnect_mu_ is taken first and active_mu_ only briefly inside it.
 */
#include "core/orchestrator.h"

#include <openssl/evp.h>

#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/account.h"
#include "core/app.h"
#include "routing/routing.h"

namespace core {

namespace {

constexpr const char* kNoAPIClient = "API client is not initialized";
constexpr const char* kNoManagers = "tunnel managers are not initialized";
constexpr const char* kNoManager = "tunnel manager is not initialized";
constexpr std::chrono::seconds kRouteLoadDeadline{30};
constexpr int kAllowedIPsPerLine = 200;

// Blanks and leading "/" removed.
std::string TrimPath(std::string_view path) {
  // For example " /awg/key " becomes "awg/key".
  path = base::TrimSpace(path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

}  // namespace

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble is written first, so each digest byte gives two lowercase hex digits;
    // SHA-256's 32 bytes give 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string SavedVPNTypeOverride(storage::Storage* storage) {
  if (!storage) return "";
  auto prefs = storage->LoadPreferences();
  // A load error and the absence of saved preferences both give empty text, so the caller falls
  // back to the server's kind.
  if (!prefs || !*prefs) return "";
  auto it = (*prefs)->SettingValues.find("vpn_type");
  return it == (*prefs)->SettingValues.end() ? "" : config::NormalizedVPNType(it->second);
}

std::string ResolveVPNType(const models::ConnectOptions& options, const config::Connection& kind, storage::Storage* storage) {
  auto known = [](const std::string& t) { return t == kTransportAWG || t == kTransportVLESS; };
  // A value counts only when, after normalizing, it is exactly one of the two known transports; an
  // empty or unknown option falls through to the saved setting, then to the server's connection
  // kind.
  if (std::string asked = config::NormalizedVPNType(options.VPNType); known(asked)) return asked;
  if (std::string saved = SavedVPNTypeOverride(storage); known(saved)) return saved;
  return std::string(kind.IsVLESS() ? kTransportVLESS : kTransportAWG);
}

base::Result<std::string> ConnectionPathForType(std::string_view vpn_type, const config::Connection& kind,
                                                const config::AppConfig& app_config) {
  if (vpn_type == kTransportAWG) {
    if (std::string path = TrimPath(kind.RelativePath); !path.empty()) return path;
    // Only AmneziaWG falls back to the app-wide path; VLESS requires its own path on the
    // connection.
    if (std::string path = app_config.AWGRelativePath(); !path.empty()) return path;
    return base::Errorf("connection %q has no relative_path for AWG", kind.KeyType);
  }
  if (vpn_type == kTransportVLESS) {
    if (std::string path = TrimPath(kind.RelativePathVLESS); !path.empty()) return path;
    return base::Errorf("connection %q has no relative_path_vless — cannot run as VLESS", kind.KeyType);
  }
  return base::Errorf("unknown vpn_type=%q", vpn_type);
}

models::AWGConfig ApplyLocalRoute(const base::Context& ctx, const config::AppConfig& app_config, models::AWGConfig cfg,
                                  const std::string& key_type, const models::ConnectOptions& options) {
  // `cfg` is taken by value and returned unchanged on every path that does not rewrite it, so a
  // routing failure never stops the connect.
  if (!options.LocalRoute) return cfg;
  auto kind = app_config.ConnectionByKeyType(key_type);
  if (!kind || !kind->IsLocalRoutingAvailable) return cfg;
  std::vector<std::string> sources;
  if (kind->LocalRoutingLink && !kind->LocalRoutingLink->empty()) sources.push_back(*kind->LocalRoutingLink);

  auto [load_ctx, cancel] = base::Context::WithTimeout(ctx, kRouteLoadDeadline);
  auto loaded = routing::Load(load_ctx, sources);
  // Cancelling right after Load releases the deadline timer; the loaded result is already in hand.
  cancel();
  if (!loaded) {
    base::log::Printf("[ui] routing.Load failed, connecting without bypass: %v", loaded.error());
    return cfg;
  }
  auto allowed = routing::Complement(loaded->Prefixes);
  auto rewritten = routing::RewriteAllowedIPs(cfg.RawConfig, allowed, true, kAllowedIPsPerLine);
  if (!rewritten) {
    base::log::Printf("[ui] routing.RewriteAllowedIPs failed, connecting without bypass: %v", rewritten.error());
    return cfg;
  }
  base::log::Printf("[ui] bypass_ru applied key_type=%s source=%s ru=%d allow=%d", key_type, loaded->Source,
                    loaded->Prefixes.size(), allowed.size());
  cfg.RawConfig = std::move(*rewritten);
  return cfg;
}

void Orchestrator::SetManagers(std::shared_ptr<tunnel::Manager> awg, std::shared_ptr<tunnel::Manager> vless) {
  base::WriterLock lk(active_mu_);
  awg_mgr_ = std::move(awg);
  vless_mgr_ = std::move(vless);
}

bool Orchestrator::HasManagers() {
  base::ReaderLock lk(active_mu_);
  // The VLESS manager is checked where it is picked: a build without one still connects AmneziaWG.
  return awg_mgr_ != nullptr;
}

base::Result<std::shared_ptr<tunnel::Manager>> Orchestrator::PickManagerByType(std::string_view vpn_type) {
  base::ReaderLock lk(active_mu_);
  if (vpn_type == kTransportAWG) return awg_mgr_;
  // The VLESS pointer may be null; ConnectAWGWithOptions rejects a null manager after this call.
  if (vpn_type == kTransportVLESS) return vless_mgr_;
  return base::Errorf("unknown vpn_type=%q", vpn_type);
}

void Orchestrator::SetActiveMgr(std::shared_ptr<tunnel::Manager> mgr) {
  base::WriterLock lk(active_mu_);
  active_mgr_ = std::move(mgr);
}

std::shared_ptr<tunnel::Manager> Orchestrator::GetActiveMgr() {
  base::ReaderLock lk(active_mu_);
  // With nothing connected in this run, status queries fall back to the AmneziaWG manager.
  return active_mgr_ ? active_mgr_ : awg_mgr_;
}

std::shared_ptr<tunnel::Manager> Orchestrator::ActiveMgrSnapshot() {
  base::ReaderLock lk(active_mu_);
  // Unlike GetActiveMgr this has no fallback, so a null result means no transport was connected in
  // this run.
  return active_mgr_;
}

ConnectSnapshot Orchestrator::LastConnect() {
  // Taking reconnect_mu_ makes this wait for a connect or disconnect in progress and return a
  // consistent snapshot.
  base::MutexLock lk(reconnect_mu_);
  return last_connect_;
}

std::string Orchestrator::LastConfigHash() {
  base::MutexLock lk(reconnect_mu_);
  return last_config_hash_;
}

void Orchestrator::ForgetLastConnect() {
  // No lock is taken here; both callers already hold reconnect_mu_.
  last_config_hash_.clear();
  last_connect_ = ConnectSnapshot{};
}

void Orchestrator::LeaveOtherTransport(const std::shared_ptr<tunnel::Manager>& picked, const char* log_format) {
  auto active = ActiveMgrSnapshot();
  if (!active || active == picked) return;  // the same manager's Connect replaces its tunnel
  // A failed disconnect is only logged; the active pointer is cleared anyway so the new transport
  // takes over.
  if (base::Error err = active->Disconnect(app_.context())) base::log::Printf(log_format, err);
  SetActiveMgr(nullptr);
}

base::Error Orchestrator::ConnectAWGWithOptions(const std::string& public_request_id, const std::string& key_type,
                                                const std::string& iso_country_code, const models::ConnectOptions& options) {
  const auto& client = app_.api_client();
  // These checks run before reconnect_mu_ is taken, so a misconfigured call fails without waiting
  // for another connect.
  if (!client) return base::errors::New(kNoAPIClient);
  if (!HasManagers()) return base::errors::New(kNoManagers);
  if (public_request_id.empty()) return base::errors::New("publicRequestID is empty");

  base::MutexLock lk(reconnect_mu_);
  const config::AppConfig& app_config = app_.app_config();
  auto kind = app_config.ConnectionByKeyType(key_type);
  if (!kind) return base::Errorf("unknown connection key_type=%q", key_type);
  std::string vpn_type = ResolveVPNType(options, *kind, app_.storage().get());
  auto mgr = PickManagerByType(vpn_type);
  if (!mgr) return mgr.error();
  if (!*mgr) return base::errors::New(kNoManagers);
  auto path = ConnectionPathForType(vpn_type, *kind, app_config);
  if (!path) return path.error();
  base::log::Printf("[ui] ConnectAWG publicRequestID=%s keyType=%s isoCountryCode=%s local_route=%v vpn_type=%s(server=%s)",
                    public_request_id, key_type, iso_country_code, options.LocalRoute, vpn_type, kind->VPNType);

  base::Context ctx = app_.context();
  auto downloaded = client->DownloadAWGKey(ctx, public_request_id, *path, iso_country_code, false);
  if (!downloaded) return MapServiceError(downloaded.error());
  if (downloaded->RawConfig.empty()) return base::errors::New("received empty tunnel config");
  // The hash is taken over the config as downloaded, before any local-route rewrite, so it
  // identifies the server's config itself.
  std::string fingerprint = Sha256Hex(downloaded->RawConfig);
  models::AWGConfig cfg = std::move(*downloaded);
  if (vpn_type == kTransportAWG) cfg = ApplyLocalRoute(ctx, app_config, std::move(cfg), key_type, options);

  LeaveOtherTransport(*mgr, "[ui] ConnectAWG: previous transport disconnect failed: %v");
  // On failure the active manager is not set and the snapshot is kept; if the other transport was
  // already dropped, nothing is active and DisconnectAWG then cleans up both.
  if (base::Error err = (*mgr)->Connect(ctx, cfg.RawConfig)) return err;

  SetActiveMgr(*mgr);
  client->UpdateDisplayIPs(cfg.RawConfig);
  last_config_hash_ = std::move(fingerprint);
  // The snapshot and hash are written only after a successful connect, while reconnect_mu_ is
  // still held.
  last_connect_ = ConnectSnapshot{true, public_request_id, key_type, iso_country_code, {options.LocalRoute, vpn_type}};
  return {};
}

base::Error Orchestrator::DisconnectAWG(const base::Context& ctx) {
  base::MutexLock lk(reconnect_mu_);
  base::log::Printf("[ui] DisconnectAWG");
  // Before any manager runs: the watcher stops refreshing even when the disconnect fails.
  ForgetLastConnect();
  if (auto active = ActiveMgrSnapshot()) return active->Disconnect(ctx);

  // Nothing connected in this run (or a switch failed half-way): clean up both transports.
  std::shared_ptr<tunnel::Manager> awg, vless;
  {
    base::ReaderLock rl(active_mu_);
    awg = awg_mgr_;
    vless = vless_mgr_;
  }
  const config::AppConfig& app_config = app_.app_config();
  // Each transport is cleaned up only when the app configuration lists it, and a failure is logged
  // rather than returned.
  if (awg && app_config.HasVPNType(kTransportAWG))
    if (base::Error err = awg->Disconnect(ctx)) base::log::Printf("[ui] DisconnectAWG: awg best-effort cleanup: %v", err);
  if (vless && app_config.HasVPNType(kTransportVLESS))
    if (base::Error err = vless->Disconnect(ctx)) base::log::Printf("[ui] DisconnectAWG: vless best-effort cleanup: %v", err);
  return {};
}

base::Result<tunnel::Status> Orchestrator::GetAWGStatus() {
  // Status reads take no reconnect_mu_, so they may run while a connect is in progress.
  auto mgr = GetActiveMgr();
  if (!mgr) return base::errors::New(kNoManager);
  return mgr->GetStatus(app_.context());
}

base::Result<bool> Orchestrator::IsAWGConnected() {
  auto mgr = GetActiveMgr();
  if (!mgr) return base::errors::New(kNoManager);
  return mgr->IsConnected(app_.context());
}

void Orchestrator::DisconnectForServerChange() {
  auto mgr = GetActiveMgr();
  // The active manager is read before reconnect_mu_ is taken; the snapshot is forgotten even when
  // the disconnect fails.
  if (!mgr) return;
  base::MutexLock lk(reconnect_mu_);
  if (base::Error err = mgr->Disconnect(app_.context())) base::log::Printf("[ui] ChangeServer: tunnel disconnect failed: %v", err);
  ForgetLastConnect();
}

}  // namespace core
