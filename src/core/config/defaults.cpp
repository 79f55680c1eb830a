// The built-in default configurations, by product identifier (exact match).
#include "core/config/build_settings.h"
#include "core/config/config.h"
#include "platform/environment.h"

namespace core::config {

namespace {

// VPNType stays empty, which HasVPNType counts as "awg".
Connection DefaultConnection(std::string title, std::string key_type) {
  Connection c;
  c.Title = std::move(title);
  c.RelativePath = std::string(kDefaultAWGPath);
  c.KeyType = std::move(key_type);
  return c;
}

}  // namespace

// An unknown product falls through every branch and gets an all-empty AppConfig with no connection
// list.
AppConfig DefaultConfig(std::string_view product) {
  AppConfig c;
  if (product == "ferrow") {
    c.ProductName = "ferrow";
    c.SupportEmail = settings::kFerrowSupportEmail;
    c.UpdateInfo.AvailableVersion = "1.0.0.0";
    c.UpdateInfo.DownloadURL = settings::kFerrowDownloadURL;
  } else if (product == "dunmo") {
    c.ProductName = "dunmo";
    c.APIBaseURL = settings::kDunmoAPIBaseURL;
    c.SupportLink = settings::kDunmoSupportLink;
    c.SupportEmail = settings::kDunmoSupportEmail;
    c.SupportChatURL = settings::kDunmoSupportChatURL;
    c.TelegramChannelLink = settings::kDunmoTelegramChannelLink;
    c.Connections = std::vector<Connection>{DefaultConnection("Dunmo", "dunmo")};
  } else if (product == "tarvix") {
    c.ProductName = "tarvix";
    c.APIBaseURL = settings::kTarvixAPIBaseURL;
    c.SupportLink = settings::kTarvixSupportLink;
    c.SupportEmail = settings::kTarvixSupportEmail;
    c.UpdateInfo.AvailableVersion = "1.0.0.3";
    c.UpdateInfo.DownloadURL = settings::kTarvixDownloadURL;
    Connection conn = DefaultConnection("Tarvix", "tarvix");
    conn.LocalizedTitle = LocalizedText{{"en", "Tarvix"}, {"tr", "Tarvix"}};
    c.Connections = std::vector<Connection>{conn};
  }
  return c;
}

std::vector<std::string> MirrorBases() {
  // A set BRENVO_MIRRORS replaces the compiled-in bases instead of adding to them.
  return platform::OutsideAddresses(std::string(kMirrorsEnv),
                                    {std::begin(settings::kMirrorBases), std::end(settings::kMirrorBases)});
}

Sources BuildSources(std::string_view product, const std::vector<std::string>& mirror_bases) {
  Sources s;
  s.urls = MirrorURLs(product, kConfigSuffix, mirror_bases);
  s.fallback = DefaultConfig(product);
  // Both conditions must hold. Example: the first product row sets neither connections nor an API
  // base, so it is replaced here; the other two rows keep theirs.
  bool no_connections = !s.fallback.Connections || s.fallback.Connections->empty();
  if (no_connections && s.fallback.APIBaseURL.empty()) {
    config::UpdateInfo update = s.fallback.UpdateInfo;
    AppConfig minimal;
    minimal.ProductName = std::string(product);
    Connection only;
    only.RelativePath = std::string(kDefaultAWGPath);
    minimal.Connections = std::vector<Connection>{only};
    // Marshalled while UpdateInfo is still empty, so the update offer is restored only after the
    // text is fixed.
    minimal.RawJSON = base::json::Marshal(minimal);
    // The row's update offer survives; RawJSON does not show it.
    minimal.UpdateInfo = update;
    s.fallback = std::move(minimal);
  }
  return s;
}

}  // namespace core::config
