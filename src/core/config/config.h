// The remote application configuration: one JSON document per product, fetched once from a short
// chain of sources at start, with built-in defaults when no source answers. Never written after
// loading, so it is read from any thread without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/record.h"
#include "base/result.h"
#include "core/config/mirror.h"
#include "core/models/models.h"

namespace core::config {

using base::record::kNoJSON;
using base::record::kOmitEmpty;

// Language code ("en", "tr", ...) to text.
using LocalizedText = std::map<std::string, std::string>;

inline constexpr std::string_view kDefaultAWGPath = "client-api/v1/download-awg-key";
inline constexpr std::string_view kConfigSuffix = "/desktop/config.json";
inline constexpr std::string_view kOverrideEnv = "AWG_CONFIG_URL";
// Replaces the built-in mirror bases when set: a comma- or blank-separated list, empty for none.
inline constexpr std::string_view kMirrorsEnv = "BRENVO_MIRRORS";

// The update offer.
struct UpdateInfo {
  std::string AvailableVersion;
  LocalizedText AvailableUpdateLocalizedText;
  std::string AvailableDownloadURL;
  std::string RequiredVersion;
  LocalizedText RequiredUpdateLocalizedText;
  std::string RequiredDownloadURL;
  std::string DownloadURL;
  BRENVO_RECORD(UpdateInfo, BRENVO_FIELD(AvailableVersion, "available_version"),
                BRENVO_FIELD(AvailableUpdateLocalizedText, "available_update_localized_text", kOmitEmpty),
                BRENVO_FIELD(AvailableDownloadURL, "available_download_url", kOmitEmpty),
                BRENVO_FIELD(RequiredVersion, "required_version", kOmitEmpty),
                BRENVO_FIELD(RequiredUpdateLocalizedText, "required_update_localized_text", kOmitEmpty),
                BRENVO_FIELD(RequiredDownloadURL, "required_download_url", kOmitEmpty),
                BRENVO_FIELD(DownloadURL, "download_url"))
};

// One connection kind.
struct Connection {
  std::string Title;
  std::optional<LocalizedText> LocalizedTitle;
  std::string RelativePath;
  std::string RelativePathVLESS;
  std::string KeyType;
  std::string VPNType;
  bool IsLocalRoutingAvailable = false;
  std::optional<std::string> LocalRoutingLink;
  BRENVO_RECORD(Connection, BRENVO_FIELD(Title, "title"), BRENVO_FIELD(LocalizedTitle, "localized_title"),
                BRENVO_FIELD(RelativePath, "relative_path"), BRENVO_FIELD(RelativePathVLESS, "relative_path_vless", kOmitEmpty),
                BRENVO_FIELD(KeyType, "key_type"), BRENVO_FIELD(VPNType, "vpn_type", kOmitEmpty),
                BRENVO_FIELD(IsLocalRoutingAvailable, "is_local_routing_available"),
                BRENVO_FIELD(LocalRoutingLink, "local_routing_link"))

  // Whether the transport of this kind, normalised, is "vless".
  bool IsVLESS() const;
};

struct AppConfig {
  std::string ProductName;
  std::string APIBaseURL;
  std::string SupportLink;
  std::string SupportEmail;
  bool IsChangeServerEnabled = false;
  bool IsInviteCodeOnLoginEnabled = false;
  std::string SupportChatURL;
  std::string TelegramChannelLink;
  std::string ReplacedPaymentLink;
  std::string ProfileBotLink;
  config::UpdateInfo UpdateInfo;
  std::optional<std::vector<Connection>> Connections;  // absent stays apart from []
  std::optional<std::vector<models::Setting>> Settings;
  bool IsBackgroundConfigRefreshEnabled = false;
  int64_t ConfigRefreshIntervalMinutes = 0;
  std::string RawJSON;  // the document's text; never read from or written to JSON
  BRENVO_RECORD(AppConfig, BRENVO_FIELD(ProductName, "product_name"), BRENVO_FIELD(APIBaseURL, "api_base_url"),
                BRENVO_FIELD(SupportLink, "support_link"), BRENVO_FIELD(SupportEmail, "support_email", kOmitEmpty),
                BRENVO_FIELD(IsChangeServerEnabled, "is_change_server_enabled"),
                BRENVO_FIELD(IsInviteCodeOnLoginEnabled, "is_invite_code_on_login_enabled"),
                BRENVO_FIELD(SupportChatURL, "support_chat_url"),
                BRENVO_FIELD(TelegramChannelLink, "telegram_channel_link", kOmitEmpty),
                BRENVO_FIELD(ReplacedPaymentLink, "replaced_payment_link", kOmitEmpty),
                BRENVO_FIELD(ProfileBotLink, "profile_bot_link", kOmitEmpty), BRENVO_FIELD(UpdateInfo, "update_info"),
                BRENVO_FIELD(Connections, "connections"), BRENVO_FIELD(Settings, "settings", kOmitEmpty),
                BRENVO_FIELD(IsBackgroundConfigRefreshEnabled, "is_background_config_refresh_enabled", kOmitEmpty),
                BRENVO_FIELD(ConfigRefreshIntervalMinutes, "config_refresh_interval_minutes", kOmitEmpty),
                BRENVO_FIELD(RawJSON, "", kNoJSON))

  // The download path of the product's AmneziaWG configuration, without leading "/".
  std::string AWGRelativePath() const;
  // The first connection whose KeyType equals `key_type` exactly.
  std::optional<Connection> ConnectionByKeyType(std::string_view key_type) const;
  // Whether any connection offers the transport (an empty VPNType counts as "awg").
  bool HasVPNType(std::string_view vpn_type) const;
  // The first setting whose Key equals `key` exactly.
  std::optional<models::Setting> FindSetting(std::string_view key) const;
  bool HasSetting(std::string_view key) const { return FindSetting(key).has_value(); }
  // The settings whose values are stored: the declared ones, then the split-routing switch
  // (kLocalRouteSetting, a toggle off by default) when a connection kind offers split routing and no
  // declared setting has that key. The page shows the switch for the kinds that offer it.
  std::vector<models::Setting> StoredSettings() const;
  std::optional<models::Setting> FindStoredSetting(std::string_view key) const;
  // The watcher's interval in whole minutes: 720 when the setting is zero or negative.
  int64_t RefreshIntervalMinutes() const;
  std::chrono::minutes RefreshInterval() const { return std::chrono::minutes(RefreshIntervalMinutes()); }
};

// The stored setting that asks for split routing on connect ("true" or "false").
inline constexpr std::string_view kLocalRouteSetting = "local_route";

// Blanks trimmed at both ends, then lower-cased.
std::string NormalizedVPNType(std::string_view vpn_type);

// The built-in default configuration of `product` (an all-empty one for a product without a row).
AppConfig DefaultConfig(std::string_view product);

// The configuration mirrors of this build, in the order they are tried (build_settings.h), or the
// bases BRENVO_MIRRORS lists when it is set.
std::vector<std::string> MirrorBases();

struct Sources {
  std::vector<std::string> urls;  // mirror order
  AppConfig fallback;
};
// The addresses of the product's document on each mirror base and the fallback configuration.
Sources BuildSources(std::string_view product, const std::vector<std::string>& mirror_bases = MirrorBases());

// FetchBody (mirror.h) read as the configuration document, its text kept in RawJSON; any status
// but 200, an unreadable body or a malformed document is an error.
base::Result<AppConfig> FetchFromSource(const base::Context& ctx, const std::string& url);

// Tries AWG_CONFIG_URL (when set) and the mirrors in order and merges the first document that
// loads with the fallback; answers the fallback when none does. Never fails.
AppConfig LoadAppConfig(const base::Context& ctx, std::string_view product,
                        const std::vector<std::string>& mirror_bases = MirrorBases());

}  // namespace core::config
