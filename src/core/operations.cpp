/*
 * Builds the fixed table of page-callable SharedApp operations and the list of events sent to the
 * page, and dispatches a call by name. Each table row pairs an operation name with a bind::Call
 * handler, a bind::Describe signature builder and the stringized parameter-name text, all
 * instantiated from the same SharedApp member pointer, so name, handler and signature cannot drift
 * apart. CallOperation is the single entry point: it looks up the row by exact name and passes the
 * name and the JSON argument array on to that row's handler. Operations and Events expose the same
 * tables, for stub and type generation.
 */
#include "core/operations.h"

#include "base/format.h"
#include "core/app.h"
#include "core/bind.h"

namespace core {

namespace {

// One line per operation: the name is the method's, then the names of its parameters for the page's
// stubs (optional; when given, one per parameter).
#define BRENVO_OPERATION(method, ...)                                                    \
  Operation{#method, &bind::Call<&SharedApp::method>, &bind::Describe<&SharedApp::method>, \
            bind::ParamNames<&SharedApp::method>(#__VA_ARGS__)}

// Rows are listed in byte order of the method name; lookup scans linearly and does not depend on
// that order. A row with no parameter names passes an empty string, since stringizing an empty
// __VA_ARGS__ gives "".
const Operation kOperations[] = {
    BRENVO_OPERATION(ApplyRequiredUpdate),
    BRENVO_OPERATION(ApplyUpdate),
    BRENVO_OPERATION(ChangeServer, requestId, keyType, countryCode),
    BRENVO_OPERATION(CheckChangeServer, requestId, keyType, countryCode),
    BRENVO_OPERATION(CheckForUpdate),
    BRENVO_OPERATION(CheckOTPCode, email, code),
    BRENVO_OPERATION(ClearUserData),
    BRENVO_OPERATION(ConnectAWG, requestId, keyType, countryCode),
    BRENVO_OPERATION(ConnectAWGWithOptions, requestId, keyType, countryCode, options),
    BRENVO_OPERATION(DisconnectAWG),
    BRENVO_OPERATION(DownloadAWGKey, requestId, countryCode, forceDeviceUpdate),
    BRENVO_OPERATION(ForceBindPublicRequest, requestId),
    BRENVO_OPERATION(GenerateHWID),
    BRENVO_OPERATION(GenerateSupportInfo, requestId, deviceId, clientIp, serverIp),
    BRENVO_OPERATION(GetAWGStatus),
    BRENVO_OPERATION(GetAppVersion),
    BRENVO_OPERATION(GetAvailableUpdateText, language),
    BRENVO_OPERATION(GetConfigRefreshIntervalMinutes),
    BRENVO_OPERATION(GetConnections),
    BRENVO_OPERATION(GetCountries),
    BRENVO_OPERATION(GetFAQConfig),
    BRENVO_OPERATION(GetOTPCode, email, reason, referralCode),
    BRENVO_OPERATION(GetProfileBotLink),
    BRENVO_OPERATION(GetRequest, requestId),
    BRENVO_OPERATION(GetRequiredUpdateText, language),
    BRENVO_OPERATION(GetSettingValue, key),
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
    BRENVO_OPERATION(LogUI, text),
    BRENVO_OPERATION(LoginWithVPNKey, key),
    BRENVO_OPERATION(SavePreferences, preferences),
    BRENVO_OPERATION(SaveUserData, request),
    BRENVO_OPERATION(SetClipboardText, text),
    BRENVO_OPERATION(StartInstallIfNeeded),
    BRENVO_OPERATION(UpdateSetting, key, value),
};

#undef BRENVO_OPERATION

// These arrays must outlive the Event spans that point at them, hence namespace-scope constexpr
// storage.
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
