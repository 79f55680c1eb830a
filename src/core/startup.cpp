#include <unistd.h>

#include <filesystem>

#include "base/log.h"
#include "core/app.h"
#include "core/logger/logger.h"
#include "core/system/system.h"
#include "core/version/version.h"
#include "platform/executable.h"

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
}

}  // namespace core
