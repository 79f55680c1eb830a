/*
 * Loads and queries the remote application configuration. LoadAppConfig builds the source list,
 * puts the environment override first, and keeps the first document FetchFromSource can fetch and
 * decode. It then fills gaps from the built-in fallback. The AppConfig query methods only read the
 * loaded value, treating an absent Connections or Settings list the same as an empty one.
 */
#include "core/config/config.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/environment.h"

namespace core::config {

// Example: " VLESS\n" becomes "vless", so values from the document and from callers compare equal
// whatever their case or padding.
std::string NormalizedVPNType(std::string_view vpn_type) { return base::AsciiLower(base::TrimSpace(vpn_type)); }

bool Connection::IsVLESS() const { return NormalizedVPNType(VPNType) == "vless"; }

// Two passes: the first prefers the connection whose trimmed KeyType equals ProductName; the
// second takes the first connection with any non-blank path. Example: "/client-api/x" is answered
// as "client-api/x".
std::string AppConfig::AWGRelativePath() const {
  if (Connections) {
    for (const auto& c : *Connections) {
      std::string_view path = base::TrimSpace(c.RelativePath);
      if (base::TrimSpace(c.KeyType) == ProductName && !path.empty()) return std::string(base::TrimLeftChar(path, '/'));
    }
    for (const auto& c : *Connections) {
      std::string_view path = base::TrimSpace(c.RelativePath);
      if (!path.empty()) return std::string(base::TrimLeftChar(path, '/'));
    }
  }
  // Reached when Connections is absent, empty, or has only blank paths.
  return std::string(kDefaultAWGPath);
}

std::optional<Connection> AppConfig::ConnectionByKeyType(std::string_view key_type) const {
  if (Connections)
    for (const auto& c : *Connections)
      if (c.KeyType == key_type) return c;
  return std::nullopt;
}

// The asked-for type is normalised too, so " AWG " finds a connection whose VPNType is "awg" or
// empty.
bool AppConfig::HasVPNType(std::string_view vpn_type) const {
  std::string want = NormalizedVPNType(vpn_type);
  if (!Connections) return false;
  for (const auto& c : *Connections) {
    std::string have = NormalizedVPNType(c.VPNType);
    if (have == want || (want == "awg" && have.empty())) return true;
  }
  return false;
}

std::optional<models::Setting> AppConfig::FindSetting(std::string_view key) const {
  if (Settings)
    for (const auto& s : *Settings)
      if (s.Key == key) return s;
  return std::nullopt;
}

std::vector<models::Setting> AppConfig::StoredSettings() const {
  // Works on a copy, so the extra switch never enters Settings and the method stays const.
  std::vector<models::Setting> out = Settings.value_or(std::vector<models::Setting>{});
  bool offered = Connections && std::any_of(Connections->begin(), Connections->end(),
                                            [](const Connection& c) { return c.IsLocalRoutingAvailable; });
  // A declared setting with the same key wins, so the switch is never listed twice.
  if (offered && !HasSetting(kLocalRouteSetting))
    out.push_back(models::Setting{std::string(kLocalRouteSetting), "toggle", "", "", "false", {}});
  return out;
}

// Searches the built list rather than Settings, so the added split-routing switch is found as
// well; the list is rebuilt on each call.
std::optional<models::Setting> AppConfig::FindStoredSetting(std::string_view key) const {
  for (auto& s : StoredSettings())
    if (s.Key == key) return s;
  return std::nullopt;
}

int64_t AppConfig::RefreshIntervalMinutes() const {
  // Example: a document without the field decodes to 0 and gets 720 minutes, that is 12 hours.
  if (ConfigRefreshIntervalMinutes <= 0) return 720;
  return std::max<int64_t>(ConfigRefreshIntervalMinutes, 1);
}

base::Result<AppConfig> FetchFromSource(const base::Context& ctx, const std::string& url) {
  auto body = FetchBody(ctx, url);
  if (!body) return body.error();
  auto cfg = base::json::Unmarshal<AppConfig>(*body);
  if (!cfg) return cfg.error();
  // The exact text fetched is kept next to the decoded fields, rather than a re-encoding of them.
  cfg->RawJSON = std::move(*body);
  return std::move(*cfg);
}

AppConfig LoadAppConfig(const base::Context& ctx, std::string_view product, const std::vector<std::string>& mirror_bases) {
  Sources sources = BuildSources(product, mirror_bases);
  std::string override_url(base::TrimSpace(platform::EnvValue(std::string(kOverrideEnv)).value_or("")));
  if (!override_url.empty()) {
    base::log::Printf("[config] %s override active: %s", kOverrideEnv, override_url);
    // Inserted at the front, so the override is tried before every mirror.
    sources.urls.insert(sources.urls.begin(), override_url);
  }
  for (const auto& url : sources.urls) {
    auto cfg = FetchFromSource(ctx, url);
    // A failed or malformed source is skipped without logging, and the next one is tried.
    if (!cfg) continue;
    base::log::Printf("[config] loaded from %s", url);
    // The whole update offer is replaced, not merged field by field, when the document gives no
    // download address.
    if (cfg->UpdateInfo.DownloadURL.empty()) cfg->UpdateInfo = sources.fallback.UpdateInfo;
    if (cfg->ProductName.empty()) cfg->ProductName = std::string(product);
    return std::move(*cfg);
  }
  return sources.fallback;
}

}  // namespace core::config
