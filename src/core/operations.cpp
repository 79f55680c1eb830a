#include "core/operations.h"

#include "base/format.h"
#include "core/app.h"
#include "core/bind.h"

namespace core {

namespace {

// One line per operation: the name is the method's.
#define BRENVO_OPERATION(method) Operation{#method, &bind::Call<&SharedApp::method>}

const Operation kOperations[] = {
    BRENVO_OPERATION(ApplyRequiredUpdate),
    BRENVO_OPERATION(ApplyUpdate),
    BRENVO_OPERATION(ChangeServer),
    BRENVO_OPERATION(CheckChangeServer),
    BRENVO_OPERATION(CheckForUpdate),
    BRENVO_OPERATION(CheckOTPCode),
    BRENVO_OPERATION(ClearUserData),
    BRENVO_OPERATION(ConnectAWG),
    BRENVO_OPERATION(ConnectAWGWithOptions),
    BRENVO_OPERATION(DisconnectAWG),
    BRENVO_OPERATION(DownloadAWGKey),
    BRENVO_OPERATION(ForceBindPublicRequest),
    BRENVO_OPERATION(GenerateHWID),
    BRENVO_OPERATION(GenerateSupportInfo),
    BRENVO_OPERATION(GetAWGStatus),
    BRENVO_OPERATION(GetAppVersion),
    BRENVO_OPERATION(GetAvailableUpdateText),
    BRENVO_OPERATION(GetConfigRefreshIntervalMinutes),
    BRENVO_OPERATION(GetConnections),
    BRENVO_OPERATION(GetCountries),
    BRENVO_OPERATION(GetFAQConfig),
    BRENVO_OPERATION(GetOTPCode),
    BRENVO_OPERATION(GetProfileBotLink),
    BRENVO_OPERATION(GetRequest),
    BRENVO_OPERATION(GetRequiredUpdateText),
    BRENVO_OPERATION(GetSettingValue),
    BRENVO_OPERATION(GetSettingValues),
    BRENVO_OPERATION(GetSettings),
    BRENVO_OPERATION(GetSupportChatURL),
    BRENVO_OPERATION(GetSupportEmail),
    BRENVO_OPERATION(GetSupportLink),
    BRENVO_OPERATION(GetSystemInfo),
    BRENVO_OPERATION(GetTelegramChannelLink),
    BRENVO_OPERATION(GetUpdateInfo),
    BRENVO_OPERATION(IsAWGConnected),
    BRENVO_OPERATION(IsBackgroundConfigRefreshEnabled),
    BRENVO_OPERATION(IsChangeServerEnabled),
    BRENVO_OPERATION(IsInviteCodeOnLoginEnabled),
    BRENVO_OPERATION(IsRequiredUpdate),
    BRENVO_OPERATION(LoadPreferences),
    BRENVO_OPERATION(LoadUserData),
    BRENVO_OPERATION(LogUI),
    BRENVO_OPERATION(LoginWithVPNKey),
    BRENVO_OPERATION(SavePreferences),
    BRENVO_OPERATION(SaveUserData),
    BRENVO_OPERATION(SetClipboardText),
    BRENVO_OPERATION(StartInstallIfNeeded),
    BRENVO_OPERATION(UpdateSetting),
};

#undef BRENVO_OPERATION

constexpr std::string_view kStageAndPercentage[] = {"string", "number"};
constexpr std::string_view kText[] = {"string"};

const Event kEvents[] = {
    {kEventAWGBlocked, {}},
    {kEventAWGConfigRefreshed, {}},
    {kEventAWGRequestDeleted, {}},
    {kEventInstallError, kText},
    {kEventUpdateProgress, kStageAndPercentage},
};

}  // namespace

std::span<const Operation> Operations() { return kOperations; }

std::span<const Event> Events() { return kEvents; }

base::Result<std::string> CallOperation(SharedApp& app, std::string_view name, const base::json::Dom& args) {
  for (const auto& op : kOperations)
    if (op.name == name) return op.handler(app, name, args);
  return base::Errorf("unknown operation %q", name);
}

}  // namespace core
