// Bound operations that read the loaded configuration: contact links, flags, the watcher's
// interval, the connection and setting lists, and the update offer against this build.
#include "core/app.h"
#include "core/updater/check.h"

namespace core {

std::string SharedApp::GetSupportLink() { return appConfig.SupportLink; }
std::string SharedApp::GetSupportEmail() { return appConfig.SupportEmail; }
std::string SharedApp::GetSupportChatURL() { return appConfig.SupportChatURL; }
std::string SharedApp::GetTelegramChannelLink() { return appConfig.TelegramChannelLink; }
std::string SharedApp::GetProfileBotLink() { return appConfig.ProfileBotLink; }
bool SharedApp::IsChangeServerEnabled() { return appConfig.IsChangeServerEnabled; }
bool SharedApp::IsInviteCodeOnLoginEnabled() { return appConfig.IsInviteCodeOnLoginEnabled; }
bool SharedApp::IsBackgroundConfigRefreshEnabled() { return appConfig.IsBackgroundConfigRefreshEnabled; }
int64_t SharedApp::GetConfigRefreshIntervalMinutes() { return appConfig.RefreshIntervalMinutes(); }
std::optional<std::vector<config::Connection>> SharedApp::GetConnections() { return appConfig.Connections; }
std::optional<std::vector<models::Setting>> SharedApp::GetSettings() { return appConfig.Settings; }

std::string SharedApp::CheckForUpdate() { return updater::CheckForUpdate(appConfig.UpdateInfo); }
bool SharedApp::IsRequiredUpdate() { return updater::IsRequiredUpdate(appConfig.UpdateInfo); }
config::UpdateInfo SharedApp::GetUpdateInfo() { return appConfig.UpdateInfo; }
std::string SharedApp::GetAvailableUpdateText(const std::string& lang) {
  return updater::GetAvailableUpdateText(appConfig.UpdateInfo, lang);
}
std::string SharedApp::GetRequiredUpdateText(const std::string& lang) {
  return updater::GetRequiredUpdateText(appConfig.UpdateInfo, lang);
}

}  // namespace core
