#include <unistd.h>

#include <filesystem>

#include "awg/manager.h"
#include "base/log.h"
#include "core/app.h"
#include "core/logger/logger.h"
#include "core/system/system.h"
#include "core/version/version.h"
#include "platform/executable.h"
#include "tunnelservice/journal.h"
#include "tunnelservice/service.h"
#include "tunnelservice/tunnel_manager.h"

namespace core {

void SharedApp::Startup(std::shared_ptr<shell::Runtime> ctx) {
  {
    std::lock_guard lk(ctxMu);
    Ctx = std::move(ctx);
  }

  (void)logger::Init();

  // A stray update script beside the executable goes; its absence or a failure does not matter.
  if (auto exe = platform::ExecutablePath()) {
    std::filesystem::path script = std::filesystem::path(*exe).parent_path() / kUpdateScriptName;
    ::unlink(script.c_str());
  }

  std::string deviceID = system::GenerateHWID(productName);

  base::log::Printf("[config] Connections=%+v AWGRelativePath=%s",
                    appConfig.Connections.value_or(std::vector<config::Connection>{}), appConfig.AWGRelativePath());

  ApiClient = api::Client::NewClient(appConfig.APIBaseURL, productName + "-desktop/" + version::kAppVersion, deviceID, "2.1",
                                     api::kDefaultTimeout, appConfig.AWGRelativePath());

  // A tunnel of an earlier run that was killed while connected left its machine changes in the
  // journal: undo them before anything else touches the network.
  if (tunnelservice::IsElevated()) (void)tunnelservice::ProcessJournal().Replay();
  awgMgr = awg::NewManager(productName);
}

}  // namespace core
