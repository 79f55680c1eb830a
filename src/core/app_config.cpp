// Bound operations that read the loaded configuration: contact links, flags, the watcher's
// interval, the connection and setting lists, and the update offer against this build.
#include "core/app.h"
#include "core/updater/check.h"

namespace core {

// Each getter returns a copy of a field of app_config_, which NewSharedApp loaded once and nothing
// reloads, so repeated calls give the same answer.
std::string SharedApp::GetSupportLink() { return app_config_.SupportLink; }
std::string SharedApp::GetSupportEmail() { return app_config_.SupportEmail; }
std::string SharedApp::GetSupportChatURL() { return app_config_.SupportChatURL; }
std::string SharedApp::GetTelegramChannelLink() { return app_config_.TelegramChannelLink; }
std::string SharedApp::GetProfileBotLink() { return app_config_.ProfileBotLink; }
bool SharedApp::IsChangeServerEnabled() { return app_config_.IsChangeServerEnabled; }
bool SharedApp::IsInviteCodeOnLoginEnabled() { return app_config_.IsInviteCodeOnLoginEnabled; }
bool SharedApp::IsBackgroundConfigRefreshEnabled() { return app_config_.IsBackgroundConfigRefreshEnabled; }
// The interval is computed by AppConfig::RefreshIntervalMinutes rather than read from a stored
// field.
int64_t SharedApp::GetConfigRefreshIntervalMinutes() { return app_config_.RefreshIntervalMinutes(); }
// Both lists stay std::nullopt when the configuration has none, and a bound operation writes that
// to the page as null rather than as an empty array.
std::optional<std::vector<config::Connection>> SharedApp::GetConnections() { return app_config_.Connections; }
std::optional<std::vector<models::Setting>> SharedApp::GetSettings() { return app_config_.Settings; }

// The update operations only forward the stored UpdateInfo to the updater, which judges the offer
// against this build.
std::string SharedApp::CheckForUpdate() { return updater::CheckForUpdate(app_config_.UpdateInfo); }
bool SharedApp::IsRequiredUpdate() { return updater::IsRequiredUpdate(app_config_.UpdateInfo); }
config::UpdateInfo SharedApp::GetUpdateInfo() { return app_config_.UpdateInfo; }
// `lang` is passed through unchanged, and choosing the text for it is left to the updater.
std::string SharedApp::GetAvailableUpdateText(const std::string& lang) {
  return updater::GetAvailableUpdateText(app_config_.UpdateInfo, lang);
}
std::string SharedApp::GetRequiredUpdateText(const std::string& lang) {
  return updater::GetRequiredUpdateText(app_config_.UpdateInfo, lang);
}

}  // namespace core
