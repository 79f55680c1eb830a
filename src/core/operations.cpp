#include "core/operations.h"

#include "base/format.h"
#include "core/app.h"
#include "core/bind.h"

namespace core {

namespace {

// One line per operation: the name is the method's.
#define BRENVO_OPERATION(method) Operation{#method, &bind::Call<&SharedApp::method>}

const Operation kOperations[] = {
    BRENVO_OPERATION(CheckForUpdate),
    BRENVO_OPERATION(GetAppVersion),
    BRENVO_OPERATION(GetAvailableUpdateText),
    BRENVO_OPERATION(GetConfigRefreshIntervalMinutes),
    BRENVO_OPERATION(GetConnections),
    BRENVO_OPERATION(GetProfileBotLink),
    BRENVO_OPERATION(GetRequiredUpdateText),
    BRENVO_OPERATION(GetSettings),
    BRENVO_OPERATION(GetSupportChatURL),
    BRENVO_OPERATION(GetSupportEmail),
    BRENVO_OPERATION(GetSupportLink),
    BRENVO_OPERATION(GetTelegramChannelLink),
    BRENVO_OPERATION(GetUpdateInfo),
    BRENVO_OPERATION(IsBackgroundConfigRefreshEnabled),
    BRENVO_OPERATION(IsChangeServerEnabled),
    BRENVO_OPERATION(IsInviteCodeOnLoginEnabled),
    BRENVO_OPERATION(IsRequiredUpdate),
    BRENVO_OPERATION(LogUI),
};

#undef BRENVO_OPERATION

}  // namespace

std::span<const Operation> Operations() { return kOperations; }

base::Result<std::string> CallOperation(SharedApp& app, std::string_view name, const base::json::Dom& args) {
  for (const auto& op : kOperations)
    if (op.name == name) return op.handler(app, name, args);
  return base::Errorf("unknown operation %q", name);
}

}  // namespace core
